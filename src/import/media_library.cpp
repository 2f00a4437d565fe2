/*
 * Puts the decoder module behind the MediaDecoder interface and loads it on first use. Both open
 * calls go through load(), which is cheap once decoder_ is set, and then forward to the module's
 * decoder.
 */
#include "import/media_library.hpp"

#include <unistd.h>

#include "support/module_file.hpp"

namespace vl::import {
namespace {

constexpr std::string_view kWhat = "the audio decoder";

}  // namespace

std::filesystem::path media_module_beside_executable() { return module_beside_executable(kMediaModule); }

MediaLibrary::MediaLibrary(std::filesystem::path module, MediaLog log) : module_(std::move(module)), log_(std::move(log)) {}

// The decoder goes; the module stays mapped (see handle_).
MediaLibrary::~MediaLibrary() = default;

Status MediaLibrary::load() {
  // Held for the whole load, so threads opening their first files together load the module once.
  std::lock_guard lock(mutex_);
  if (decoder_) return ok();
  auto opened = open_module(module_, kMediaModule, kMediaEntry, kWhat);
  if (!opened) return opened.error();
  // The decoder gets a pointer to log_, which must outlive it: log_ stays declared before
  // decoder_, so it is destroyed after it.
  std::unique_ptr<MediaDecoder> decoder(reinterpret_cast<MediaEntry>(opened->entry)(&log_));
  if (!decoder) {
    close_module(*opened);
    return module_failure(kWhat, module_, "the module made no decoder");
  }
  handle_ = opened->handle;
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

Result<std::unique_ptr<MediaReader>> MediaLibrary::open_file(int fd, const std::filesystem::path& name, bool decoder) {
  // The descriptor is ours from the call on, so a failed load must close it.
  if (auto loaded = load(); !loaded) {
    ::close(fd);
    return loaded.error();
  }
  return decoder_->open_file(fd, name, decoder);
}

}  // namespace vl::import
