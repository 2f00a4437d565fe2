/*
 * Finds shared objects beside the executable, opens them and looks up their entry point, giving
 * back the handle and address or an error with the loader's reason. A folder that cannot be read
 * travels on as an empty path, which the opening step turns into an error.
 */
#include "support/module_file.hpp"

#include <dlfcn.h>

#include <system_error>

namespace vl {

std::filesystem::path module_beside_executable(std::string_view file) {
  std::error_code ec;
  // The kernel's link to the running binary, independent of the working directory and of how the
  // program was started.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / file;
}

Error module_failure(std::string_view what, const std::filesystem::path& module, const std::string& reason) {
  return fail("Cannot load " + std::string(what) + " (" + module.string() + "): " + reason);
}

Result<OpenedModule> open_module(const std::filesystem::path& module, std::string_view file, const char* entry,
                                 std::string_view what, int extra_flags) {
  if (module.empty()) return module_failure(what, file, "the program's folder cannot be found");
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | extra_flags);
  if (!handle) {
    // dlerror() clears its message when read, so it is called once and kept.
    const char* why = ::dlerror();
    return module_failure(what, module, why ? why : "unknown loader error");
  }
  void* found = ::dlsym(handle, entry);
  if (!found) {
    ::dlclose(handle);
    return module_failure(what, module, std::string("the module has no entry point ") + entry);
  }
  return OpenedModule{handle, found};
}

void close_module(const OpenedModule& opened) {
  if (opened.handle) ::dlclose(opened.handle);
}

Result<OpenedModule> open_kept_module(std::string_view file, const char* entry, std::string_view what) {
  // With this flag a later dlclose leaves the module mapped, so pointers into it stay good.
  return open_module(module_beside_executable(file), file, entry, what, RTLD_NODELETE);
}

}  // namespace vl
