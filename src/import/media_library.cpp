#include "import/media_library.hpp"

#include <dlfcn.h>

#include <system_error>

namespace vl::import {
namespace {

Error load_failure(const std::filesystem::path& module, const std::string& reason) {
  return fail("Cannot load the audio decoder (" + module.string() + "): " + reason);
}

}  // namespace

std::filesystem::path media_module_beside_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / kMediaModule;
}

MediaLibrary::MediaLibrary(std::filesystem::path module, MediaLog log) : module_(std::move(module)), log_(std::move(log)) {}

// The decoder goes; the module stays mapped (see handle_).
MediaLibrary::~MediaLibrary() = default;

Status MediaLibrary::load() {
  std::lock_guard lock(mutex_);
  if (decoder_) return ok();
  if (module_.empty()) return load_failure(kMediaModule, "the program's folder cannot be found");
  void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return load_failure(module_, why ? why : "unknown loader error");
  }
  auto entry = reinterpret_cast<MediaEntry>(::dlsym(handle, kMediaEntry));
  if (!entry) {
    ::dlclose(handle);
    return load_failure(module_, std::string("the module has no entry point ") + kMediaEntry);
  }
  std::unique_ptr<MediaDecoder> decoder(entry(&log_));
  if (!decoder) {
    ::dlclose(handle);
    return load_failure(module_, "the module made no decoder");
  }
  handle_ = handle;
  decoder_ = std::move(decoder);
  return ok();
}

bool MediaLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return decoder_ != nullptr;
}

Result<std::unique_ptr<MediaReader>> MediaLibrary::open(const std::filesystem::path& path, bool decoder) {
  VL_TRY(load());
  // Set once and never replaced, so it is read without the lock from here on.
  return decoder_->open(path, decoder);
}

}  // namespace vl::import
