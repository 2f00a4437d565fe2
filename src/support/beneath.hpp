#pragma once
// Files opened beneath a folder's descriptor: the path below it is walked without following any
// link and without leaving it, whatever changes in the folder meanwhile, and only a regular file
// is handed out (a FIFO, device or socket is refused at once, never waited on). Errors carry the
// errno value as their code (see kNotRegular and kLinked for the two of this helper).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::fs {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; answers close(2)'s result.
  int close();
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Error codes of this helper besides errno values.
inline constexpr int kNotRegular = -1001;  // a FIFO, device, socket or folder where a file was asked
inline constexpr int kLinked = -1002;      // a file with more than one name (a hard link)

struct BeneathOpen {
  bool write = false;   // open for writing (else for reading)
  bool create = false;  // create the file when missing (writing only)
  // Refuse a file with more than one name: through a hard link an outside file would be changed
  // or read.
  bool one_link = true;
  mode_t mode = 0666;
  bool by_walk = false;  // the openat walk even where openat2 works (for tests of the fallback)
  bool read_too = false;  // with `write`: open for reading as well
};

// A folder opened as named (its own path may hold links: it is trusted as it stands).
Result<Fd> open_folder(const std::filesystem::path& folder);

// Opens `relative` (a relative path with no "..") beneath the folder `root`: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel lacks it, a walk of openat calls
// with O_NOFOLLOW. A link at any level answers ELOOP, a way out EXDEV. The file is opened
// without blocking, checked with fstat (regular, and one name with `one_link`), and then set
// blocking again. A write is never truncated by the open: truncate it with ftruncate once checked
// (write_all_beneath does).
Result<Fd> open_beneath(int root, const std::filesystem::path& relative, const BeneathOpen& how = {});

// The folder `relative` beneath `root`, opened without following a link; with `create`, missing
// folders are made (mkdirat, mode 0755 before the umask).
Result<Fd> open_folder_beneath(int root, const std::filesystem::path& relative, bool create = false);

// Removes the entry `name` of the folder `dir` (one name, no '/'): a regular file or a link itself,
// never what a link points to; a folder or anything else is left. Missing is not an error.
Status remove_beneath(int dir, std::string_view name);

// Removes the empty folder `name` of `dir` (one name), never through a link.
Status remove_empty_folder_beneath(int dir, std::string_view name);

struct FolderEntry {
  std::string name;
  enum class Kind { file, folder, link, other } kind = Kind::other;
};
// The entries of the folder `dir` ("." and ".." left out), each as it is, links not followed.
Result<std::vector<FolderEntry>> list_folder(int dir);

// Reads all of `fd` (at most `max_bytes`; more is EFBIG).
Result<std::string> read_all(int fd, std::uintmax_t max_bytes = UINTMAX_MAX);
// Writes all of `bytes` to `fd`.
Status write_all(int fd, std::string_view bytes);

// Replaces the content of `relative` beneath `root` with `bytes` in place: opened as open_beneath
// writes (created when missing, one name only), truncated, written.
Status write_beneath(int root, const std::filesystem::path& relative, std::string_view bytes);

// Makes the file `name` (one name) new in the folder `dir`, for writing: whatever stands at that
// name first (a file, a link, a hard link to a file elsewhere) is removed as an entry, never
// followed, and the new file is created with O_EXCL, so nothing planted is ever written through.
// A folder at the name is refused (EISDIR).
Result<Fd> create_new_beneath(int dir, std::string_view name, mode_t mode = 0644);

// The folder holding `file` (trusted as named) and `file` opened beneath it as `how` says: the
// file's own name is never followed as a link.
Result<Fd> open_in_folder(const std::filesystem::path& file, const BeneathOpen& how = {});

// `file` made new as create_new_beneath does, beneath its folder (trusted as named).
Result<Fd> create_new_in_folder(const std::filesystem::path& file, mode_t mode = 0644);

// Renames the entry `from` of `dir` to `to` of `to_dir` (one name each), never through a link.
Status rename_beneath(int dir, std::string_view from, int to_dir, std::string_view to);

// Removes the entry `name` of `dir` and, for a folder (entered without following a link), all
// below it, each entry by its own descriptor: a link is removed itself, never what it points to,
// and a folder swapped for a link meanwhile is not entered. Missing is not an error.
Status remove_tree_beneath(int dir, std::string_view name);

// A file a person named, opened by its path as it stands (links in it followed), for reading:
// without blocking until fstat shows a regular file, so a FIFO or device is refused at once
// (kNotRegular), never waited on.
Result<Fd> open_named(const std::filesystem::path& file);

// "/dev/fd/N": the name a child process that inherited `fd` as N opens it by.
std::string fd_path(int fd);

// Whether `relative` is a plain relative path: not empty, not absolute, no "." or ".." part.
bool plain_relative(const std::filesystem::path& relative);

}  // namespace vl::fs
