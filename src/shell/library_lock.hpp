#pragma once
// One program per library: a lock on "library.lock" in the data folder, taken before anything
// there is read or cleaned and held for the life of the process. A later launch on the same
// library, whatever its runtime folder, hands its arguments to the program holding it, through
// the instance socket that program names in the lock file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_lock.hpp"
#include "support/result.hpp"

namespace vl::shell {

inline constexpr const char* kLibraryLockFile = "library.lock";

// Why a launch ends when the program holding its library cannot be reached.
inline constexpr std::string_view kLibraryInUse = "vantiro log is already running with this library";

struct LibraryClaim {
  std::optional<fs::FileLock> lock;  // set when this process has the library
  bool forwarded = false;            // the program holding it took this launch's arguments
};

// Creates `data_dir` when missing and takes its lock. When another program holds it, hands `args`
// and `cwd` to the instance socket named in the lock file, waiting a few seconds for a holder
// that is still starting (it names its socket only once it listens) or ending. Fails with
// kLibraryInUse when no instance there takes them, with kInstanceNotAnswering when one is
// reached but does not answer, and with the file's error when it cannot be locked at all.
Result<LibraryClaim> claim_library(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                   const std::string& cwd);

}  // namespace vl::shell
