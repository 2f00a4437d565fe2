#pragma once
// The media decoder as the program reaches it: a module of ours beside the executable, linked
// against the media libraries, loaded with dlopen when a file is first opened. A run that reads
// no file maps none of those libraries. The composition root makes one and hands it to whatever
// decodes files.
#include <filesystem>
#include <memory>
#include <mutex>

#include "import/media_reader.hpp"

namespace vl::import {

// The module's file name beside the executable.
inline constexpr const char* kMediaModule = "libvantiro_media_decoder.so";
// The one symbol the module exports: `MediaDecoder* vl_create_media_decoder(const MediaLog*)`; the
// caller owns the result.
inline constexpr const char* kMediaEntry = "vl_create_media_decoder";
using MediaEntry = MediaDecoder* (*)(const MediaLog*);

// The module in the executable's folder; empty when that folder cannot be found.
std::filesystem::path media_module_beside_executable();

class MediaLibrary final : public MediaDecoder {
 public:
  // Loads `module` on the first open(); its records go to `log`.
  explicit MediaLibrary(std::filesystem::path module = media_module_beside_executable(), MediaLog log = program_media_log());
  ~MediaLibrary() override;
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;

  // Loads the module unless loaded. Fails with "Cannot load the audio decoder ({path}): {reason}"
  // when the module or a library it needs is missing or unusable; a failure keeps nothing, so a
  // later call tries again.
  Status load();
  bool loaded() const;

  // Loads the module, then opens the file through it; the load's failure is the answer otherwise.
  Result<std::unique_ptr<MediaReader>> open(const std::filesystem::path& path, bool decoder) override;
  Result<std::unique_ptr<MediaReader>> open_file(int fd, const std::filesystem::path& name, bool decoder) override;

 private:
  std::filesystem::path module_;
  MediaLog log_;
  mutable std::mutex mutex_;
  // Never closed: the media libraries give no promise that they unload cleanly, and readers made
  // through the decoder hold their code.
  void* handle_ = nullptr;
  std::unique_ptr<MediaDecoder> decoder_;
};

}  // namespace vl::import
