#pragma once
// Files found damaged when they were read (not what they should hold) and set aside under a new
// name beside them, so that their feature goes on with its defaults and nothing of them is lost.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl {

class DamagedFiles;

struct SetAsideFile {
  std::filesystem::path file;     // where it was read
  std::filesystem::path kept_as;  // the copy or the renamed file beside it
  std::string reason;             // what was wrong with it
};

// A free name beside `file` that says when it was set aside: "<name>.<label>-20250102T030405Z",
// with "-2", "-3", ... added while that name is taken.
std::filesystem::path aside_path(const std::filesystem::path& file, std::string_view label);

// Moves `file` to "<name>.damaged-<UTC time>" beside it, or, with `copy`, copies it there and
// leaves it in place for its owner to rewrite. Answers the new path, or the file system's error.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& file, bool copy = false);

// Moves the entry of `file` in its folder, opened as `dir`, to "<name>.damaged-<UTC time>" there:
// the entry itself (a link, a folder, a FIFO...), never what a link leads to.
Result<std::filesystem::path> set_aside_in(int dir, const std::filesystem::path& file);

// Writes `bytes` to a new "<name>.damaged-<UTC time>" beside `file` in its folder `dir` (created
// afresh, never through a name already there), flushed to disk.
Result<std::filesystem::path> keep_copy_in(int dir, const std::filesystem::path& file, std::string_view bytes);

// The store files the program parses are bounded: past this a file is set aside unread.
inline constexpr std::uintmax_t kStoreFileMaxBytes = 4u << 20;

// The text of the program's own file `file`, read from its folder without following a link and
// without waiting on a FIFO. Missing (also the folder): nothing. A link of any kind, a folder, a
// FIFO, device or socket, a file with a second name, or one past `max_bytes` in its place is set
// aside by its own name in its folder (see set_aside_in), told to `damaged` with its reason and
// answered as missing. Fails with the reason when it can be neither read nor set aside.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& file, std::uintmax_t max_bytes,
                                                 DamagedFiles* damaged);

// The files set aside during this run. One per program, made by the composition root and handed
// to the readers of store files. Safe from any thread.
// A file whose content (or one value in it) could not be read and that was left as it is.
struct UnreadableFile {
  std::filesystem::path file;
  std::string reason;
};

class DamagedFiles {
 public:
  void add(SetAsideFile file);
  // Each file once a run, however often it is read.
  void add_unreadable(UnreadableFile file);
  // The unreadable files added since the last call, each handed out once.
  std::vector<UnreadableFile> take_unreadable();
  // The files added since the last call, each handed out once.
  std::vector<SetAsideFile> take_new();
  // Where `file` was first set aside during this run, if it was.
  std::optional<std::filesystem::path> kept_as(const std::filesystem::path& file);

 private:
  std::mutex mutex_;
  std::vector<SetAsideFile> untold_;
  std::vector<SetAsideFile> all_;
  std::vector<UnreadableFile> unreadable_untold_;
  std::vector<std::filesystem::path> unreadable_seen_;
};

}  // namespace vl
