#pragma once
// A recording the bridge serves to a page's media element: opened once per request, read in
// parts at any offset so that the browser's range requests can seek. Safe from any thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {

// The content type by extension (ASCII case aside) for the audio formats the pages play; none
// for any other file.
std::optional<std::string_view> media_type(const std::filesystem::path& file);

class MediaFile {
 public:
  // Fails with the system's text when the file cannot be opened or is not a regular file.
  static Result<std::shared_ptr<MediaFile>> open(const std::filesystem::path& file);
  // Takes over an open descriptor (or its opener's error); fails for anything but a regular file.
  static Result<std::shared_ptr<MediaFile>> adopt(Result<int> fd);
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  std::size_t size() const { return size_; }
  // Replaces `out` with up to `length` bytes from `offset` (fewer at the end of the file); false
  // when the read fails or nothing is left there.
  bool read(std::size_t offset, std::size_t length, std::string& out) const;

 private:
  MediaFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace vl::shell
