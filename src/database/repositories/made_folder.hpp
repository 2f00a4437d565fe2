#pragma once
// The meeting folders the program made itself, as the library records them: the roots of the
// interface's file commands and the only folders the program writes its own files into or cleans
// up at start-up.
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// Who made a folder.
inline constexpr std::string_view kMadeByRecorder = "recorder";
inline constexpr std::string_view kMadeByImport = "import";

struct MadeFolder {
  std::string folder_path;
  std::string made_by;
  bool finished = false;
};

// Records `folder_path` (as the maker names it) as made by `made_by`, unfinished. One already
// recorded is kept as it is.
Status note_made_folder(const Pool& pool, std::string_view folder_path, std::string_view made_by);
// Marks it finished (its recording or import ended); nothing for a folder not recorded.
Status finish_made_folder(const Pool& pool, std::string_view folder_path);
// Forgets it (its folder was removed).
Status forget_made_folder(const Pool& pool, std::string_view folder_path);
// Every recorded folder, in no order.
Result<std::vector<MadeFolder>> made_folders(const Pool& pool);
// The folders of stored meetings that the program made, in no order; a folder whose meeting was
// deleted is none of them, whatever is stored for it later.
Result<std::vector<std::string>> stored_made_folders(const Pool& pool);
// Whether `folder_path` is recorded, spelled exactly so, and its meeting was never deleted.
Result<bool> is_made_folder(const Pool& pool, std::string_view folder_path);

// Whether the one-time marking of meetings an older version recorded is still to be done.
Result<bool> made_folders_upgrade_pending(const Pool& pool);
// Records `folders` (made by the recorder or an import, finished) and ends the marking, in one
// transaction.
Status finish_made_folders_upgrade(const Pool& pool, const std::vector<MadeFolder>& folders);

}  // namespace vl::database
