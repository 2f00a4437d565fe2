/*
 * Opens regular files and reads parts of them by position. Both factories refuse anything else and
 * take the size once, at opening; the object then owns the descriptor and closes it when its last
 * shared owner lets go. Each read carries its own offset, so concurrent readers share no file
 * position.
 */
#include "shell/media_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace vl::shell {

std::optional<std::string_view> media_type(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {".mp4", "audio/mp4"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".webm", "audio/webm"},
  }};
  // Only the last extension counts: "talk.v2.MP3" gives ".mp3" and so "audio/mpeg".
  const std::string extension = text::ascii_lower(file.extension().string());
  for (const auto& [known, type] : kTypes)
    if (extension == known) return type;
  return std::nullopt;
}

Result<std::shared_ptr<MediaFile>> MediaFile::open(const std::filesystem::path& file) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before the type check
  // could refuse it.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("Not a regular file");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::shared_ptr<MediaFile>(new MediaFile(fd, static_cast<std::size_t>(info.st_size)));
}

Result<std::shared_ptr<MediaFile>> MediaFile::adopt(Result<int> fd) {
  if (!fd) return fd.error();
  struct stat info {};
  // The descriptor is owned from here on, so a refusal has to close it too.
  if (::fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(*fd);
    return fail("Not a regular file");
  }
  return std::shared_ptr<MediaFile>(new MediaFile(*fd, static_cast<std::size_t>(info.st_size)));
}

MediaFile::~MediaFile() { ::close(fd_); }

bool MediaFile::read(std::size_t offset, std::size_t length, std::string& out) const {
  out.resize(length);
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file. With 10 bytes, a read of 4 from offset 8 gives 2 bytes and
    // true; from offset 10 it gives false.
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace vl::shell
