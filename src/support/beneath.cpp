/*
 * Works on files and folders by descriptor plus relative name, so that a link put in the way
 * meanwhile is refused or handled as an entry instead of being followed. A caller gets a folder
 * from open_folder or open_folder_beneath and passes its descriptor to the other calls, which
 * borrow it and leave it open. open_beneath picks openat2 or a step-by-step walk, then checks what
 * was really opened before handing it out; write_beneath and open_in_folder build on it. Failures
 * come back as results whose code is mostly an errno value. open_named is the exception that
 * follows links in the path it is given.
 */
#include "support/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "support/errno_text.hpp"

namespace vl::fs {

Fd::~Fd() { close(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor. The source is
  // emptied afterwards, so that just one object closes the number.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // Forgotten even when close fails: the number may already belong to another file, so a second
  // close, or the destructor, must not touch it. An empty Fd answers 0.
  fd_ = -1;
  return rc;
}

namespace {

// The errno value goes in as an argument and becomes both the text and the code, so callers can
// still branch on it after the message is built.
Error os_fail(std::string_view what, const std::filesystem::path& path, int error) {
  return fail(fmt::format("{} {}: {}", what, path.string(), errno_text(error)), error);
}

// O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link on some kernels: told as the link it is.
int folder_error(int at, const std::string& name, int error) {
  struct stat info {};
  // Looks at the entry itself to tell a link from a plain file. A plain file in a folder's place
  // keeps ENOTDIR, while a link becomes ELOOP, the answer openat2 gives too.
  if (error == ENOTDIR && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return ELOOP;
  return error;
}

std::vector<std::string> components(const std::filesystem::path& relative) {
  std::vector<std::string> out;
  for (const auto& part : relative) out.push_back(part.string());
  return out;
}

// The walk open_beneath falls back on: every folder on the way is entered with O_NOFOLLOW, so a
// link anywhere answers ELOOP; a plain path with no ".." cannot leave `root` otherwise.
int walk_open(int root, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // Owns the folder reached so far, while `at` is the bare number used for the next step. `at`
  // starts as the caller's `root`, which is never closed here. For "a/b/c" the loop opens a below
  // root and b below a, and the last line opens c. `parts` must not be empty, which the
  // plain_relative check in open_beneath ensures.
  Fd current;
  int at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // The reason travels in errno with -1, just as from openat itself, so the caller handles the
      // walk and openat2 alike.
      errno = folder_error(at, parts[i], errno);
      return -1;
    }
    // The move closes the previous folder, which is no longer needed once the next one is open;
    // `at` must then be taken from the new owner.
    current = std::move(next);
    at = current.get();
  }
  // The last part gets the caller's flags, and O_NOFOLLOW here refuses a link as the file itself.
  return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

int open_resolved(int root, const std::filesystem::path& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 answers EINVAL for a mode given without O_CREAT, where openat would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // A rename anywhere meanwhile answers EAGAIN; after a few tries the walk, as safe, takes over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  // Kernels before 5.6 lack it, and some sandboxes refuse system calls they do not know.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EAGAIN))
    return walk_open(root, components(relative), flags, mode);
  // A failure other than those handled above leaves as -1 with errno still set.
  return static_cast<int>(fd);
}

}  // namespace

// Purely a check of the text; the disk is not touched. "a/b" passes, "a/../b" does not, and "a/b/"
// is refused because a trailing slash yields an empty last part.
bool plain_relative(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (const auto& part : relative) {
    const auto text = part.native();
    if (text.empty() || text == "." || text == "..") return false;
  }
  return true;
}

Result<Fd> open_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_fail("Failed to open folder", folder, errno);
  return fd;
}

Result<Fd> open_beneath(int root, const std::filesystem::path& relative, const BeneathOpen& how) {
  if (!plain_relative(relative)) return os_fail("Failed to open", relative, EXDEV);
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. `read_too` has no effect without `write`.
  int flags = (how.write ? (how.read_too ? O_RDWR : O_WRONLY) : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how.write && how.create) flags |= O_CREAT;
  Fd fd(how.by_walk ? walk_open(root, components(relative), flags, how.mode)
                    : open_resolved(root, relative, flags, how.mode));
  if (!fd.valid()) {
    // A FIFO with no reader, or a socket, refuses a non-blocking open for writing.
    const int error = errno == ENXIO ? kNotRegular : errno;
    if (error == kNotRegular) return fail(fmt::format("{} is not a regular file", relative.string()), error);
    return os_fail("Failed to open", relative, error);
  }
  // fstat asks about the open file, not its name, so the answer holds for the very file handed out
  // even if the name is changed meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_fail("Failed to open", relative, errno);
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", relative.string()), kNotRegular);
  // A count of 0, for a file unlinked since it was opened, is refused here as well.
  if (how.one_link && info.st_nlink != 1)
    return fail(fmt::format("{} has more than one name (a hard link)", relative.string()), kLinked);
  // F_SETFL sets the status flags as a whole, so the present ones are read first and only
  // O_NONBLOCK is taken out.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return os_fail("Failed to open", relative, errno);
  return fd;
}

Result<Fd> open_folder_beneath(int root, const std::filesystem::path& relative, bool create) {
  // A duplicate, so that `current` can be closed at each step while `root` stays the caller's.
  // With an empty `relative` this duplicate is the result.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return os_fail("Failed to open folder", relative, errno);
  if (relative.empty()) return current;
  if (!plain_relative(relative)) return os_fail("Failed to open folder", relative, EXDEV);
  for (const auto& part : components(relative)) {
    // EEXIST is no failure: the open below decides whether what stands there is a folder. Folders
    // already made stay when a later part fails.
    if (create && ::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return os_fail("Failed to create folder", relative, errno);
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return os_fail("Failed to open folder", relative, folder_error(current.get(), part, errno));
    // Each part is opened below the folder just entered, not by a longer path from `root`, so a
    // rename higher up cannot redirect the rest.
    current = std::move(next);
  }
  return current;
}

Status remove_beneath(int dir, std::string_view name) {
  const std::string entry(name);
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return os_fail("Failed to remove", entry, EINVAL);
  // The kind is checked first so that a FIFO, socket or device is left in place, as unlinkat alone
  // would remove it.
  struct stat info {};
  if (::fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ok() : Status(os_fail("Failed to remove", entry, errno));
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
    return fail(fmt::format("{} is not a regular file", entry), kNotRegular);
  // Without AT_REMOVEDIR a folder swapped in meanwhile is refused; a link is removed, not followed.
  if (::unlinkat(dir, entry.c_str(), 0) != 0 && errno != ENOENT) return os_fail("Failed to remove", entry, errno);
  return ok();
}

Status remove_empty_folder_beneath(int dir, std::string_view name) {
  const std::string entry(name);
  // A name with a slash would make the system call walk a path, so just a single entry is
  // accepted.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return os_fail("Failed to remove", entry, EINVAL);
  // AT_REMOVEDIR removes a folder only: a link in its place answers ENOTDIR.
  if (::unlinkat(dir, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_fail("Failed to remove", entry, errno);
  return ok();
}

Result<std::vector<FolderEntry>> list_folder(int dir) {
  // closedir closes the descriptor it was given, so the stream gets one of its own. Opening "."
  // rather than duplicating also gives it a separate read position: a duplicate would share the
  // caller's, and a second listing could start at the end.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(errno_text(errno), errno);
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(copy);
    return fail(errno_text(error), error);
  }
  std::vector<FolderEntry> out;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    FolderEntry::Kind kind = FolderEntry::Kind::other;
    // An entry that vanishes between readdir and this call is still listed, with kind `other`.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(info.st_mode)) kind = FolderEntry::Kind::file;
      else if (S_ISDIR(info.st_mode)) kind = FolderEntry::Kind::folder;
      else if (S_ISLNK(info.st_mode)) kind = FolderEntry::Kind::link;
    }
    out.push_back({name, kind});
  }
  ::closedir(stream);
  return out;
}

Result<std::string> read_all(int fd, std::uintmax_t max_bytes) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno), errno);
    if (n == 0) break;
    // Tested before appending, so the result never grows past the limit. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 more give EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(errno_text(EFBIG), EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno), errno);
    // write may take fewer bytes than offered. If it takes 4 of 10, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status write_beneath(int root, const std::filesystem::path& relative, std::string_view bytes) {
  auto fd = open_beneath(root, relative, {.write = true, .create = true});
  if (!fd) return fd.error();
  // Truncated only now: a file of more than one name or of another kind was left untouched.
  if (::ftruncate(fd->get(), 0) != 0) return os_fail("Failed to write", relative, errno);
  // The content is replaced in place, so a failure from here on leaves the file with only the part
  // written so far.
  VL_TRY(write_all(fd->get(), bytes));
  // Closed by hand because some file systems report a failed write only at close, and the
  // destructor would drop that answer.
  if (fd->close() != 0) return os_fail("Failed to write", relative, errno);
  return ok();
}

namespace {

bool one_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<Fd> create_new_beneath(int dir, std::string_view name, mode_t mode) {
  const std::string entry(name);
  if (!one_name(entry)) return os_fail("Failed to create", entry, EINVAL);
  // Another process may plant the name again between the two calls: O_EXCL then refuses, and the
  // entry is removed once more.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // POSIX lets unlink answer EPERM for a folder, so that is told as EISDIR.
    if (::unlinkat(dir, entry.c_str(), 0) != 0 && errno != ENOENT)
      return os_fail("Failed to create", entry, errno == EPERM ? EISDIR : errno);
    Fd fd(::openat(dir, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (fd.valid()) return fd;
    // Only a name that has come back is worth another round; after eight lost rounds the caller
    // gets EEXIST.
    if (errno != EEXIST) return os_fail("Failed to create", entry, errno);
  }
  return os_fail("Failed to create", entry, EEXIST);
}

Result<Fd> open_in_folder(const std::filesystem::path& file, const BeneathOpen& how) {
  // A bare name such as "notes.txt" has no parent, and an empty path could not be opened, so the
  // current folder stands in.
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  auto dir = open_folder(folder);
  if (!dir) return dir.error();
  auto opened = open_beneath(dir->get(), file.filename(), how);
  // The inner error knows just the last name, so the full path is put in front and the code is
  // kept. The folder's descriptor closes on return; the opened file does not depend on it.
  if (!opened) return fail(fmt::format("{}: {}", file.string(), opened.error_text()), opened.error().code);
  return opened;
}

Result<Fd> create_new_in_folder(const std::filesystem::path& file, mode_t mode) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  auto dir = open_folder(folder);
  if (!dir) return dir.error();
  auto made = create_new_beneath(dir->get(), file.filename().string(), mode);
  if (!made) return fail(fmt::format("{}: {}", file.string(), made.error_text()), made.error().code);
  return made;
}

Status rename_beneath(int dir, std::string_view from, int to_dir, std::string_view to) {
  const std::string a(from), b(to);
  if (!one_name(a) || !one_name(b)) return os_fail("Failed to rename", a, EINVAL);
  // renameat replaces an existing file at `to` in one step, and gives EXDEV when the two folders
  // are on different file systems.
  if (::renameat(dir, a.c_str(), to_dir, b.c_str()) != 0) return os_fail("Failed to rename", a, errno);
  return ok();
}

Status remove_tree_beneath(int dir, std::string_view name) {
  const std::string entry(name);
  if (!one_name(entry)) return os_fail("Failed to remove", entry, EINVAL);
  struct stat info {};
  if (::fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ok() : Status(os_fail("Failed to remove", entry, errno));
  if (S_ISDIR(info.st_mode)) {
    Fd below(::openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.valid()) return os_fail("Failed to remove", entry, folder_error(dir, entry, errno));
    // The whole list is read before anything is removed, so the removals cannot disturb the
    // reading of the folder.
    auto listed = list_folder(below.get());
    if (!listed) return fail(fmt::format("Failed to remove {}: {}", entry, listed.error_text()), listed.error().code);
    // Children go first, since only an empty folder can be removed. The first failure ends the
    // whole removal, with earlier entries already gone. Each level of depth keeps one descriptor
    // open.
    for (const auto& child : *listed) VL_TRY(remove_tree_beneath(below.get(), child.name));
    // A folder swapped in meanwhile is left: AT_REMOVEDIR takes only an empty one.
    if (::unlinkat(dir, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return os_fail("Failed to remove", entry, errno);
    return ok();
  }
  // A file, a link (itself) or a special file: without AT_REMOVEDIR a folder is refused.
  if (::unlinkat(dir, entry.c_str(), 0) != 0 && errno != ENOENT) return os_fail("Failed to remove", entry, errno);
  return ok();
}

Result<Fd> open_named(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os_fail("Failed to open", file, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_fail("Failed to open", file, errno);
  // Opening a folder for reading succeeds, so it has to be caught here; it gets EISDIR rather than
  // kNotRegular.
  if (S_ISDIR(info.st_mode)) return os_fail("Failed to open", file, EISDIR);
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", file.string()), kNotRegular);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_fail("Failed to open", file, errno);
  return fd;
}

// The descriptors opened in this namespace carry O_CLOEXEC, so a child inherits one only after the
// flag is cleared or through a dup2 copy.
std::string fd_path(int fd) { return fmt::format("/dev/fd/{}", fd); }

}  // namespace vl::fs
