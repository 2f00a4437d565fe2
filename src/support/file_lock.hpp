#pragma once
// An advisory lock (flock) on a file, held while the object lives, with a short note in the file
// that tells a later comer who holds it. The file itself is never removed: a removed lock file
// lets two processes each lock a file of the same name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::fs {

class FileLock {
 public:
  // Opens `file` (creating it with mode 0600; a link or anything but a regular file is refused)
  // and takes its lock without waiting. Nothing when another open file holds the lock. The
  // descriptor is closed on exec, so a program started in place of this one can take it again.
  static Result<std::optional<FileLock>> try_take(const std::filesystem::path& file);

  // The note the holder of `file` wrote (empty when none, or while it is being written), at most
  // 4 KiB. Reads without locking.
  static Result<std::string> read_note(const std::filesystem::path& file);

  // Replaces the note.
  Status write_note(std::string_view note);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vl::fs
