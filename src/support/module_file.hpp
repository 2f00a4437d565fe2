#pragma once
// The program's own modules: shared objects installed beside the executable and opened with dlopen
// on first use, each with one entry point that makes its object.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl {

// `file` in the program's own folder; empty when that folder cannot be read.
std::filesystem::path module_beside_executable(std::string_view file);

struct OpenedModule {
  void* handle = nullptr;
  void* entry = nullptr;
};

// "Cannot load <what> (<module>): <reason>".
Error module_failure(std::string_view what, const std::filesystem::path& module, const std::string& reason);

// Opens `module` and finds `entry` in it; the error names `what` ("the audio decoder") and the
// loader's reason. `file` names the module where the program's folder was unknown (`module` empty).
// `extra_flags` are added to the loader's RTLD_NOW | RTLD_LOCAL (RTLD_NODELETE for a module that
// must stay once loaded).
Result<OpenedModule> open_module(const std::filesystem::path& module, std::string_view file, const char* entry,
                                 std::string_view what, int extra_flags = 0);

// For a module whose entry point made nothing.
void close_module(const OpenedModule& opened);

// Opens `file` beside the executable to stay loaded for good (RTLD_NODELETE).
Result<OpenedModule> open_kept_module(std::string_view file, const char* entry, std::string_view what);

// The table that the entry point (`const Table* entry()`) of a module kept loaded makes; `nothing`
// is the error when it makes none. Cheap to call anew each time: after the first load the loader
// finds the module by its name.
template <class Table>
Result<const Table*> kept_module_table(std::string_view file, const char* entry, std::string_view what,
                                       const char* nothing) {
  auto opened = open_kept_module(file, entry, what);
  if (!opened) return opened.error();
  const Table* table = reinterpret_cast<const Table* (*)()>(opened->entry)();
  close_module(*opened);
  if (!table) return fail(nothing);
  return table;
}

}  // namespace vl
