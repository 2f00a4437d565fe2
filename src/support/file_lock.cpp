/*
 * Holds an exclusive flock on a regular file through an open descriptor and keeps a short text in
 * that same file. try_take opens and locks, then gives the descriptor to a FileLock, whose
 * destructor closes it. write_note goes through that descriptor, while read_note opens its own and
 * takes no lock, so it works while another process is the holder.
 */
#include "support/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/errno_text.hpp"

namespace vl::fs {
namespace {

constexpr std::size_t kMaxNote = 4096;

// O_NONBLOCK: a FIFO put in the file's place must not hold the open.
Result<int> open_regular(const std::filesystem::path& file, int flags) {
  int fd;
  do fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("Failed to open " + file.string() + ": " + errno_text(errno));
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that will be locked or
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(file.string() + " is not a regular file");
  }
  return fd;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& file) {
  auto fd = open_regular(file, O_RDWR | O_CREAT);
  if (!fd) return fd.error();
  int taken;
  do taken = ::flock(*fd, LOCK_EX | LOCK_NB);
  while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(*fd);
    if (error == EWOULDBLOCK) return std::optional<FileLock>();
    return fail("Failed to lock " + file.string() + ": " + errno_text(error));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

Result<std::string> FileLock::read_note(const std::filesystem::path& file) {
  auto fd = open_regular(file, O_RDONLY);
  if (!fd) return fd.error();
  std::string note(kMaxNote, '\0');
  ssize_t n;
  do n = ::pread(*fd, note.data(), note.size(), 0);
  while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(*fd);
  if (n < 0) return fail("Failed to read " + file.string() + ": " + errno_text(error));
  note.resize(static_cast<std::size_t>(n));
  return note;
}

Status FileLock::write_note(std::string_view note) {
  if (note.size() > kMaxNote) return fail("The lock's note is too long");
  // Emptying the file first keeps the tail of a longer old note from showing after a shorter new
  // one.
  if (::ftruncate(fd_, 0) != 0) return fail("Failed to write the lock's note: " + errno_text(errno));
  std::size_t done = 0;
  while (done < note.size()) {
    ssize_t n = ::pwrite(fd_, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Failed to write the lock's note: " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vl::fs
