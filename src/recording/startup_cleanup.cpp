/*
 * Decides which unfinished meeting folders may be deleted and deletes them, using the library's
 * record of made folders as the evidence. The claim notes a folder as it is made; later
 * recorded_unfinished matches a candidate against those records, and remove_own_folder checks its
 * contents and removes it. remove_own_folder does not consult the records itself, so a caller must
 * ask recorded_unfinished first. mark_folders_made_before fills in the records once for stored
 * meetings, marked finished, which keeps them out of that match.
 */
#include "recording/startup_cleanup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "database/repositories/meeting.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/meeting_folder_id.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;
constexpr const char* kTarget = "app_lib::audio::recorded_meeting";

// Compares by text only, without touching the disk: "/rec/./a" equals "/rec/a", but a link and its
// target count as different folders.
bool same_folder(const std::string& recorded, const fsys::path& folder) {
  return fsys::path(recorded).lexically_normal() == folder.lexically_normal();
}

// The names of a meeting folder the program writes (besides the checkpoints folder).
bool own_name(const UnfinishedFolder& candidate, const std::string& name) {
  if (name == ".metadata.json.tmp" || name == ".transcripts.json.tmp" || name == std::string(kFinalAudioName) + ".part")
    return true;
  // metadata.json and transcripts.json count as the program's own only for an import. In a
  // recording's folder they make remove_own_folder refuse, so a recording that got as far as
  // writing them is kept.
  if (!candidate.import) return false;
  return name == "metadata.json" || name == "transcripts.json" ||
         (!candidate.audio_file.empty() && name == candidate.audio_file);
}

// A finished checkpoint is not a temporary, so its presence keeps the whole folder.
bool own_checkpoint_temporary(const std::string& name) {
  return name == kRecordingClockName || is_own_temporary(fsys::path(kCheckpointsDirName) / name);
}

// The folder holding `folder`, opened from the recordings root that `folder` lies beneath, each
// folder below the root without following a link. None outside every root.
std::optional<fs::Fd> open_parent_beneath_root(const fsys::path& folder, const std::vector<fsys::path>& roots) {
  const fsys::path normal = folder.lexically_normal();
  if (!normal.is_absolute() || !normal.has_filename()) return std::nullopt;
  for (const auto& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    // With root /rec and folder /rec/x/m1 this gives "x/m1"; "x" is then opened beneath /rec and
    // returned as the parent. A folder outside the root gives a path starting with "..", which is
    // no plain relative path.
    const fsys::path relative = normal.lexically_relative(root.lexically_normal());
    if (!fs::plain_relative(relative)) continue;
    auto top = fs::open_folder(root);
    // A root or parent that cannot be opened only rules out this root; the next one is still
    // tried.
    if (!top) continue;
    auto parent = fs::open_folder_beneath(top->get(), relative.parent_path());
    if (parent) return std::move(*parent);
  }
  return std::nullopt;
}

}  // namespace

FolderClaim made_folder_claim(shell::App& app, std::string_view made_by) {
  // The claim holds `app` by reference, so `app` must outlive it; `made_by` is copied because the
  // view may end before the claim is called.
  return [&app, by = std::string(made_by)](const fsys::path& folder, bool taken) {
    auto state = app.try_state<database::AppState>();
    if (!state) return;
    // Noting and forgetting use the same repaired text, so both address the same record.
    const std::string text = text::repair_utf8(folder.string());
    auto noted = taken ? database::forget_made_folder(state->db_manager.pool(), text)
                       : database::note_made_folder(state->db_manager.pool(), text, by);
    if (!noted) log::warn(kTarget, "The library could not note the folder {}: {}", text, noted.error_text());
  };
}

bool recorded_unfinished(const UnfinishedFolder& candidate, const std::vector<database::MadeFolder>& made) {
  // An import's marker only in an import's folder; a folder killed before it held anything may be
  // either's.
  return std::any_of(made.begin(), made.end(), [&](const database::MadeFolder& f) {
    // A candidate with an import's marker needs a record made by an import; one without the marker
    // accepts either maker. A recorder's record therefore never permits removing a folder marked
    // as an import.
    const bool maker = !candidate.import || f.made_by == database::kMadeByImport;
    return !f.finished && maker && same_folder(f.folder_path, candidate.folder);
  });
}

// Works in two passes: the first lists and checks everything, the second removes. A foreign entry
// found in the first pass therefore leaves the folder whole, while a failure in the second may
// leave it partly emptied.
bool remove_own_folder(const UnfinishedFolder& candidate, const std::vector<fsys::path>& roots) {
  auto parent = open_parent_beneath_root(candidate.folder, roots);
  if (!parent) return false;
  const std::string name = candidate.folder.lexically_normal().filename().string();
  auto dir = fs::open_folder_beneath(parent->get(), name);
  if (!dir) return false;
  auto entries = fs::list_folder(dir->get());
  if (!entries) return false;
  std::optional<fs::Fd> checkpoints;
  std::vector<std::string> files, checkpoint_files;
  for (const auto& entry : *entries) {
    if (entry.kind == fs::FolderEntry::Kind::file && own_name(candidate, entry.name)) {
      files.push_back(entry.name);
      continue;
    }
    // Whatever is not an own file must be the checkpoints folder; another folder, a link or an
    // unknown file ends the attempt before anything is removed.
    if (entry.kind != fs::FolderEntry::Kind::folder || entry.name != kCheckpointsDirName) return false;
    auto opened = fs::open_folder_beneath(dir->get(), entry.name);
    if (!opened) return false;
    auto inside = fs::list_folder(opened->get());
    if (!inside) return false;
    for (const auto& file : *inside) {
      if (file.kind != fs::FolderEntry::Kind::file || !own_checkpoint_temporary(file.name)) return false;
      checkpoint_files.push_back(file.name);
    }
    checkpoints = std::move(*opened);
  }
  // The order matters: a folder can be removed only once empty, so the checkpoint files go first,
  // then their folder, then the files beside it.
  for (const auto& file : checkpoint_files)
    if (!fs::remove_beneath(checkpoints->get(), file)) return false;
  if (checkpoints && !fs::remove_empty_folder_beneath(dir->get(), kCheckpointsDirName)) return false;
  for (const auto& file : files)
    if (!fs::remove_beneath(dir->get(), file)) return false;
  // Fails, leaving it, when anything appeared in it meanwhile.
  return static_cast<bool>(fs::remove_empty_folder_beneath(parent->get(), name));
}

Status mark_folders_made_before(const database::Pool& pool, const std::vector<fsys::path>& recordings_roots) {
  auto pending = database::made_folders_upgrade_pending(pool);
  // An error up to the finishing call returns without recording anything, so the upgrade is still
  // pending at the next call.
  if (!pending) return pending.error();
  if (!*pending) return ok();
  std::vector<fsys::path> roots;
  // Roots and meeting folders are both resolved, so a root named through a link still matches the
  // folders in it.
  for (const auto& root : recordings_roots)
    if (root.is_absolute()) roots.push_back(fs::resolved(root));
  auto in_recordings = [&](const fsys::path& folder) {
    const auto parent = fs::resolved(folder).parent_path();
    // The parent must equal a root exactly: with root /rec, /rec/a qualifies and /rec/a/b does
    // not.
    return std::find(roots.begin(), roots.end(), parent) != roots.end();
  };
  std::vector<database::MadeFolder> made;
  auto rows = database::meeting_folder_rows(pool);
  if (!rows) return rows.error();
  for (const auto& row : *rows) {
    const fsys::path folder(row.folder_path);
    if (!folder.is_absolute() || !in_recordings(folder)) continue;
    auto metadata = read_own_metadata(folder);
    if (!metadata) continue;
    auto named = metadata->find("meeting_id");
    // The id ties the folder to this meeting; a row whose path now holds another meeting's folder
    // is passed over.
    if (named == metadata->end() || !named->is_string() || *named != row.meeting_id) continue;
    // The default is a json value, not a string, so a "source" of another type compares unequal
    // instead of throwing.
    const bool imported = metadata->value("source", nlohmann::json()) == "import";
    made.push_back({row.folder_path, std::string(imported ? database::kMadeByImport : database::kMadeByRecorder), true});
  }
  // Called even when `made` is empty, since this step also closes the upgrade.
  VL_TRY(database::finish_made_folders_upgrade(pool, made));
  log::info(kTarget, "The library now records {} meeting folders an earlier version made", made.size());
  return ok();
}

}  // namespace vl::audio
