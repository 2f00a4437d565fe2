#include "support/fs_util.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "support/errno_text.hpp"

namespace vl::fs {
namespace {

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return fail(fmt::format("Failed to {} {}: {}", what, path.string(), errno_text(err)), err);
}

// Retries short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string random_suffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is still enforced by O_EXCL; the pid keeps collisions between processes rare.
    return fmt::format("{}", ::getpid());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(); }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_file(path, UINTMAX_MAX); }

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // Opened without blocking: a FIFO in the file's place would otherwise hold the open forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return io_error("read", path, errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("read", path, errno);
  if (!S_ISREG(st.st_mode)) return io_error("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return io_error("read", path, errno);
  auto too_large = [&] {
    const std::string bound = max_bytes >= (1u << 20) ? fmt::format("{} MiB", max_bytes >> 20) : fmt::format("{} bytes", max_bytes);
    return fail(fmt::format("Failed to read {}: the file is larger than {}", path.string(), bound), EFBIG);
  };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, const AtomicWrite& how) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string base = path.filename().string();
  if (base.empty() || base == "." || base == "..") return io_error("write", path, EISDIR);

  // Every step goes through the folder's descriptor, so the temporary and the rename stay in the
  // folder that was opened.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io_error("write", path, errno);
  FdCloser dir_closer(dir);

  // A file meant to be private is never open to others, not even while it is being written.
  const mode_t create_mode = how.permissions ? static_cast<mode_t>(*how.permissions) & 07777 : 0666;
  std::string temp;
  int fd = -1;
  if (!how.temporary_name.empty()) {
    temp = how.temporary_name;
    // Whatever stands at the fixed name (a left-over, a link, a hard link to a file elsewhere) is
    // removed as an entry and the file made new: nothing planted there is written through.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) return io_error("write", path, errno);
      fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
      if (fd < 0 && errno != EEXIST) return io_error("write", path, errno);
    }
    if (fd < 0) return io_error("write", path, EEXIST);
  }
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = "." + base + ".tmp-" + random_suffix();
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0 && errno != EEXIST) return io_error("write", path, errno);
  }
  if (fd < 0) return io_error("write", path, EEXIST);
  FdCloser closer(fd);

  auto abandon = [&](int err) -> Status {
    closer.close();
    ::unlinkat(dir, temp.c_str(), 0);
    return io_error("write", path, err);
  };

  if (how.permissions) {
    // The umask may have taken bits away.
    if (::fchmod(fd, create_mode) != 0) return abandon(errno);
  } else if (struct stat existing {};
             ::fstatat(dir, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
  }
  if (!write_all(fd, data)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (closer.close() != 0) return abandon(errno);
  if (how.keep_existing) {
    if (::linkat(dir, temp.c_str(), dir, base.c_str(), 0) != 0) return abandon(errno);
    ::unlinkat(dir, temp.c_str(), 0);
  } else if (::renameat(dir, temp.c_str(), dir, base.c_str()) != 0) {
    return abandon(errno);
  }

  // Without this the rename itself may be lost on power failure.
  ::fsync(dir);
  return ok();
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  auto canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

Status create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("Failed to create folder {}: {}", it->string(), errno_text(errno)));
  }
  return ok();
}

bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

}  // namespace vl::fs
