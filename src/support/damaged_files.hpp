#pragma once
// Files found damaged when they were read (not what they should hold) and set aside under a new
// name beside them, so that their feature goes on with its defaults and nothing of them is lost.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl {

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

// The files set aside during this run. One per program, made by the composition root and handed
// to the readers of store files. Safe from any thread.
class DamagedFiles {
 public:
  void add(SetAsideFile file);
  // The files added since the last call, each handed out once.
  std::vector<SetAsideFile> take_new();
  // Where `file` was first set aside during this run, if it was.
  std::optional<std::filesystem::path> kept_as(const std::filesystem::path& file);

 private:
  std::mutex mutex_;
  std::vector<SetAsideFile> untold_;
  std::vector<SetAsideFile> all_;
};

}  // namespace vl
