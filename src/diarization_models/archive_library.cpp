#include "diarization_models/archive_library.hpp"

#include <dlfcn.h>

#include <system_error>

namespace vl::diarization {
namespace {

Error load_failure(const std::filesystem::path& module, const std::string& reason) {
  return fail("Cannot load the archive unpacker (" + module.string() + "): " + reason);
}

}  // namespace

std::filesystem::path archive_module_beside_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / kArchiveModule;
}

ArchiveLibrary::ArchiveLibrary(std::filesystem::path module) : module_(std::move(module)) {}

// The unpacker goes; the module stays mapped (see handle_).
ArchiveLibrary::~ArchiveLibrary() = default;

Status ArchiveLibrary::load() {
  std::lock_guard lock(mutex_);
  if (unpacker_) return ok();
  if (module_.empty()) return load_failure(kArchiveModule, "the program's folder cannot be found");
  void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return load_failure(module_, why ? why : "unknown loader error");
  }
  auto entry = reinterpret_cast<ArchiveEntry>(::dlsym(handle, kArchiveEntry));
  if (!entry) {
    ::dlclose(handle);
    return load_failure(module_, std::string("the module has no entry point ") + kArchiveEntry);
  }
  std::unique_ptr<ArchiveUnpacker> unpacker(entry());
  if (!unpacker) {
    ::dlclose(handle);
    return load_failure(module_, "the module made no unpacker");
  }
  handle_ = handle;
  unpacker_ = std::move(unpacker);
  return ok();
}

bool ArchiveLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return unpacker_ != nullptr;
}

Status ArchiveLibrary::unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                              const ExtractLimits& limits, const SkippedEntry& skipped) {
  VL_TRY(load());
  // Set once and never replaced, so it is read without the lock from here on.
  return unpacker_->unpack(archive, target, limits, skipped);
}

}  // namespace vl::diarization
