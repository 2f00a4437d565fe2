/*
 * Turns recordings into meetings of the library, whether they stopped normally, were left on the
 * disk by an earlier run or could not be saved. A normal stop goes straight to the database; the
 * others are gathered by a start-up scan or by `hold`, offered by `not_in_library` and stored by
 * `add_to_library`. The library's lists are shared between its callers and one retry thread under
 * `mutex_`, and that thread keeps trying to write what the disk refused. The clean-up of
 * unfinished folders works on what the scan found, and the two `take_` methods hand out its
 * results once.
 */
#include "recording/recorded_meeting.hpp"

#include "database/repositories/made_folder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <regex>
#include <system_error>
#include <utility>

#include "database/datetime.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/state.hpp"
#include "meetings/meeting_audio.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/meeting_folder_id.hpp"
#include "recording/startup_cleanup.hpp"
#include "audio/capture/common.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kTarget = "app_lib::audio::recorded_meeting";

// A missing key, a value of another type and a number that is not finite all read as absent, so
// one odd field does not cost the whole segment.
std::optional<double> number(const nlohmann::json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::json& segment, const char* key) {
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// How two spellings of one folder are compared: resolved when it exists, else as written.
std::string folder_key(const fsys::path& folder) {
  const fsys::path resolved = fs::resolved(folder);
  return (resolved.empty() ? folder.lexically_normal() : resolved).string();
}

// Sorted because `listed` searches by halves; a list of keys in another order would give wrong
// answers there.
std::vector<std::string> folder_keys(const std::vector<std::string>& folders) {
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& folder : folders) keys.push_back(folder_key(fsys::path(folder)));
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool listed(const std::vector<std::string>& sorted_keys, const std::string& key) {
  return std::binary_search(sorted_keys.begin(), sorted_keys.end(), key);
}

// Parsing runs without exceptions: broken JSON gives a discarded value, which is not an object and
// so answers nothing, like a file that cannot be read.
std::optional<nlohmann::json> read_metadata(const fsys::path& folder) {
  auto text = fs::read_file(folder / kMetadataFileName, kMetadataMaxBytes);
  if (!text) return std::nullopt;
  auto metadata = nlohmann::json::parse(*text, nullptr, false);
  if (!metadata.is_object()) return std::nullopt;
  return metadata;
}

// The metadata of an import's folder: {"source": "import", "status": ..., "meeting_name": ...}.
std::optional<nlohmann::json> import_metadata(const fsys::path& folder) {
  // The status is checked to be a string here, so callers can compare `["status"]` directly. A
  // folder without a source, or with another one, is not an import.
  auto metadata = read_metadata(folder);
  if (!metadata || metadata->value("source", nlohmann::json()) != "import") return std::nullopt;
  auto status = metadata->find("status");
  if (status == metadata->end() || !status->is_string() || !metadata->contains("meeting_name")) return std::nullopt;
  return metadata;
}

// Whether the folder is named as the recorder and the import name theirs, "<name>_YYYY-MM-DD_HH-MM"
// with "_<n>" after it for a second one of the same minute.
bool meeting_folder_name(const std::string& name) {
  // The digits are matched by shape, not by calendar: "Standup_2024-03-05_14-30" and
  // "Standup_2024-03-05_14-30_2" match, "Standup_2024-3-5" does not. The name before the date may
  // be empty.
  static const std::regex pattern(R"(.*_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}(_\d+)?)");
  return std::regex_match(name, pattern);
}

// Whether no file but the recorder's unfinished ones lies anywhere in the folder: a process
// killed right after making it.
bool holds_no_file(const fsys::path& folder) {
  // Subfolders alone do not count as content. An error while walking ends the loop and answers
  // false, so a folder that could not be read to its end is not taken for an empty one.
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (!is_own_temporary(it->path())) return false;
  }
  return !ec;
}

// The metadata of a recording's folder, or of a complete import's (one killed before its meeting
// was stored).
std::optional<nlohmann::json> recorder_metadata(const fsys::path& folder) {
  // An import that is not yet "completed" answers nothing, which keeps it out of the list of
  // recordings to add and leaves its facts unread.
  if (!is_recorder_meeting_folder(folder)) {
    auto imported = import_metadata(folder);
    if (imported && (*imported)["status"] == "completed") return imported;
    return std::nullopt;
  }
  return read_metadata(folder);
}

// When the recording began and how long its audio is, as the folder's metadata names them, kept
// with its meeting for the list.
void keep_recording_facts(const database::Pool& pool, std::string_view meeting_id, const fsys::path& folder) {
  // Either fact may be missing on its own. A length of zero or less is treated as unknown, and
  // with neither fact known the database is not touched.
  auto metadata = recorder_metadata(folder);
  if (!metadata) return;
  std::optional<database::DateTimeUtc> began;
  if (auto created = metadata->find("created_at"); created != metadata->end() && created->is_string())
    if (auto parsed = database::DateTimeUtc::parse(created->get<std::string>())) began = *parsed;
  std::optional<double> seconds;
  if (auto length = metadata->find("duration_seconds"); length != metadata->end() && length->is_number())
    if (const double value = length->get<double>(); std::isfinite(value) && value > 0) seconds = value;
  if (!began && !seconds) return;
  if (auto kept = database::set_recording_facts(pool, meeting_id, began, seconds); !kept)
    log::warn(kTarget, "The recording's start and length were not kept for meeting {}: {}", meeting_id, kept.error_text());
}

// A program that ended without its stop (a kill while the disk was full) leaves audio it held in
// memory unsaved: from what reached the disk, by the recording's clock, to where it ran, for the
// recording and for its system track. None when nothing is lost beyond a moment.
std::optional<std::vector<MissingStretch>> lost_at_the_end(const fsys::path& folder,
                                                            const std::optional<RecordingClock>& clock) {
  // Differences up to half a second are ignored. Example: a recording ran 120 s and 90 s of audio
  // reached the disk, so audio is missing from 90 s for 30 s. If its last transcript line ends at
  // 100 s, the transcript lacks the 20 s from there.
  constexpr double kMoment = 0.5;
  if (!clock) return std::nullopt;
  // Starts from the stretches the metadata already names, because the returned list is written as
  // the complete one. Without a new loss the answer is empty and the metadata's own list is left
  // as it is.
  std::vector<MissingStretch> missing = read_missing_stretches(folder);
  bool named = false;
  const auto lost = [&](const char* what, double kept) {
    if (clock->ran_seconds - kept <= kMoment) return;
    log::warn(kTarget, "The recording in {} ran {:.1f}s, of which {:.1f}s of {} reached the disk", folder.string(),
              clock->ran_seconds, kept, what);
    add_missing_stretch(missing, {what, kept, clock->ran_seconds - kept, std::string(kDiskFullReason)});
    named = true;
  };
  lost(kMissingAudio, clock->kept_seconds);
  // The lines of that time were held with its audio: what the transcript file has not, from the
  // later of its last line and the audio on the disk.
  if (named) {
    double last = clock->kept_seconds;
    if (auto lines = read_recording_segments(folder))
      for (const auto& line : *lines)
        if (line.audio_end_time) last = std::max(last, *line.audio_end_time);
    lost(kMissingTranscript, last);
  }
  // The system track: 16-bit mono at 16 kHz after its 44-byte header.
  std::error_code ec;
  // Two bytes a sample at 16000 samples a second make 32000 bytes a second: a file of 2560044
  // bytes holds 2560000 / 32000 = 80 s. A file shorter than its header, or none at all, says
  // nothing about a loss.
  const auto system = folder / "audio_system.wav";
  if (const auto size = fsys::file_size(system, ec); !ec && size >= 44)
    lost(kMissingSystemAudio, static_cast<double>(size - 44) / (2.0 * 16000.0));
  if (!named) return std::nullopt;
  return missing;
}

// Once a held recording's audio is on the disk, the audio it gave up (`silenced`) is what it
// lacks of its audio.
void take_silenced_audio(StoppedRecording& held, const std::vector<MissingStretch>& silenced) {
  // Only the entries for the audio itself are replaced; those for the system track and the
  // transcript stay, since finishing the audio does not bring them back.
  std::erase_if(held.missing, [](const MissingStretch& s) { return s.what == kMissingAudio; });
  for (const auto& stretch : silenced) add_missing_stretch(held.missing, stretch);
}

// Writes into a held recording's metadata.json every stretch it lacks: the audio given up, the
// system audio that became silence and what the live transcript lost.
bool write_held_missing(const StoppedRecording& held) {
  auto written = write_all_missing_stretches(held.folder, held.missing);
  if (!written)
    log::warn(kTarget, "What the recording in {} lacks is not written yet: {}", held.folder_text, written.error_text());
  return written.ok();
}

// An added recording's metadata.json: the meeting it is, completed, with what it lacks.
Status complete_metadata(const fsys::path& folder, std::string_view meeting_id,
                         const std::optional<std::vector<MissingStretch>>& missing) {
  // The stretches go first: if they cannot be written, the folder is not marked completed, and the
  // whole step can be repeated later. An absent list leaves the stretches in the file alone, while
  // an empty one is still written.
  if (missing) VL_TRY(write_all_missing_stretches(folder, *missing));
  return note_meeting_id(folder, meeting_id, /*completed=*/true);
}

// Checkpoints count as audio because they can still be joined into a file. If looking for them
// fails, the folder is treated as having none.
bool holds_audio(const fsys::path& folder) {
  if (api::find_meeting_audio_file(folder)) return true;
  auto checkpoints = has_audio_checkpoints(folder);
  return checkpoints && *checkpoints;
}

// Newest first by the recorder's creation time; unknown times last, then by folder.
bool newer(const RecordingNotInLibrary& a, const RecordingNotInLibrary& b) {
  // A time that cannot be parsed counts as unknown, like a missing one. Two equal or two unknown
  // times fall through to the folder path, so different folders have a fixed order, and an entry
  // is never newer than itself, as std::sort requires.
  auto time = [](const RecordingNotInLibrary& r) -> std::optional<database::DateTimeUtc> {
    if (!r.created_at) return std::nullopt;
    auto parsed = database::DateTimeUtc::parse(*r.created_at);
    return parsed ? std::optional<database::DateTimeUtc>(*parsed) : std::nullopt;
  };
  const auto ta = time(a), tb = time(b);
  if (ta != tb) return ta && (!tb || *ta > *tb);
  return a.folder_path < b.folder_path;
}

}  // namespace

database::TranscriptSegment meeting_segment(const TranscriptFileSegment& segment) {
  database::TranscriptSegment out;
  out.id = segment.id;
  out.text = segment.text;
  out.timestamp = segment.display_time;
  out.audio_start_time = segment.audio_start_time;
  out.audio_end_time = segment.audio_end_time;
  out.duration = segment.duration;
  out.speaker = segment.speaker;
  // Word timings are stored as one JSON array in text form; a segment without words leaves the
  // field unset instead of storing "[]".
  if (!segment.words.empty()) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const auto& word : segment.words) words.push_back(word.to_json());
    out.word_timings = words.dump();
  }
  return out;
}

// Accepts an object with a "segments" array as well as a bare array. A missing file, or JSON of
// another shape, gives an empty transcript, while an unreadable file or text that is not JSON is
// an error; this lets callers tell "nothing was said" from "cannot be read".
Result<std::vector<database::TranscriptSegment>> read_recording_segments(const fsys::path& folder) {
  std::vector<database::TranscriptSegment> out;
  const fsys::path file = folder / kTranscriptsFileName;
  std::error_code ec;
  if (!fsys::exists(file, ec)) return out;
  auto text = fs::read_file(file);
  if (!text) return text.error();
  auto document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded()) return fail("The transcript file " + file.string() + " is not JSON");
  const nlohmann::json* segments = &document;
  if (document.is_object()) {
    auto it = document.find("segments");
    if (it == document.end() || !it->is_array()) return out;
    segments = &*it;
  }
  if (!segments->is_array()) return out;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const auto& segment = (*segments)[i];
    if (!segment.is_object()) continue;
    auto said = text_of(segment, "text");
    if (!said) continue;
    database::TranscriptSegment s;
    // The made-up id uses the position in the file, and skipped entries still count: if entry 0
    // has no text and entry 1 has no id, entry 1 becomes "seg_1".
    s.id = text_of(segment, "id").value_or("seg_" + std::to_string(i));
    s.text = std::move(*said);
    s.timestamp = text_of(segment, "display_time").value_or(text_of(segment, "timestamp").value_or(""));
    s.audio_start_time = number(segment, "audio_start_time");
    s.audio_end_time = number(segment, "audio_end_time");
    s.duration = number(segment, "duration");
    s.speaker = text_of(segment, "speaker");
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// The recorder's folder holds its meeting now: no longer one to clean up at start-up.
void finish_made(const database::Pool& pool, std::string_view folder) {
  if (auto finished = database::finish_made_folder(pool, folder); !finished)
    log::warn(kTarget, "The library could not note the recording in {} as finished: {}", folder, finished.error_text());
}

}  // namespace

// Once the meeting is created, the later steps can only log a failure: the meeting exists, and an
// error here would tell the caller that it does not. Tidying comes first and so also happens when
// no database is open.
Result<std::string> store_stopped_recording(shell::App& app, const StoppedRecording& recording) {
  tidy_recording_folder(recording.folder);
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("No database is open");
  std::vector<database::TranscriptSegment> segments;
  segments.reserve(recording.segments.size());
  for (const auto& segment : recording.segments) segments.push_back(meeting_segment(segment));
  auto stored = database::create_meeting_for_folder(state->db_manager.pool(), recording.title, segments,
                                                    recording.folder_text);
  if (!stored) return stored.error();
  finish_made(state->db_manager.pool(), recording.folder_text);
  if (auto noted = note_meeting_id(recording.folder_text, stored->meeting_id); !noted)
    log::warn(kTarget, "The meeting id could not be written to metadata.json: {}", noted.error_text());
  // A folder that already had its meeting keeps the start and length stored with it.
  if (stored->created) keep_recording_facts(state->db_manager.pool(), stored->meeting_id, recording.folder);
  return stored->meeting_id;
}

nlohmann::ordered_json RecordingNotInLibrary::to_json() const {
  nlohmann::ordered_json out;
  out["folder_path"] = folder_path;
  out["title"] = title;
  out["created_at"] = created_at ? nlohmann::ordered_json(*created_at) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

// What an import's marker says about the import it was cut off in.
UnfinishedImport unfinished_import(const nlohmann::json& marker, const fsys::path& folder) {
  // The source is handed on only if its path is absolute and still leads to a regular file, so
  // that an import is not offered again from a file that has gone. Without a usable name the
  // folder's own name is the title.
  UnfinishedImport out;
  out.folder = folder;
  const auto name = marker.find("meeting_name");
  out.title = name != marker.end() && name->is_string() ? name->get<std::string>() : folder.filename().string();
  if (auto source = marker.find("source_path"); source != marker.end() && source->is_string()) {
    std::error_code ec;
    const fsys::path path(source->get<std::string>());
    if (path.is_absolute() && fsys::is_regular_file(path, ec)) out.source_path = source->get<std::string>();
  }
  return out;
}

}  // namespace

// Looks one level deep into each root and sorts the folders into recordings that may be offered
// and leftovers that may be removed; nothing is deleted here. Relative and empty roots are
// skipped.
std::shared_ptr<RecordingLibrary> RecordingLibrary::at_startup(const std::vector<fsys::path>& roots) {
  std::vector<fsys::path> folders;
  std::vector<UnfinishedFolder> unfinished;
  std::vector<UnfinishedImport> imports;
  std::vector<std::string> seen;
  for (const auto& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    const std::string key = folder_key(root);
    // Two spellings of one root, such as "/a/rec" and "/a/x/../rec", give the same key, so its
    // folders are not listed twice.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    std::error_code ec;
    fsys::directory_iterator it(root, ec);
    for (const fsys::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      // The order of the tests matters: a folder with the recorder's or an import's metadata is
      // judged by that, and the name and emptiness are looked at only when there is none. The test
      // for emptiness, which walks the whole folder, runs last.
      if (is_recorder_meeting_folder(it->path())) {
        folders.push_back(it->path());
      } else if (auto imported = import_metadata(it->path())) {
        // An import stores its meeting only once its folder is complete: one still marked as
        // under way was cut off (its source file is where it was) and no meeting names it.
        if ((*imported)["status"] == "importing") {
          const auto audio = imported->find("audio_file");
          unfinished.push_back({it->path(), true, audio != imported->end() && audio->is_string() ? audio->get<std::string>() : ""});
          imports.push_back(unfinished_import(*imported, it->path()));
        } else {
          folders.push_back(it->path());
        }
      } else if (meeting_folder_name(it->path().filename().string()) && holds_no_file(it->path())) {
        // Made by a recording or an import killed before it wrote anything: nothing to offer.
        unfinished.push_back({it->path(), false, ""});
      }
    }
  }
  log::info(kTarget, "{} recording folders found at start-up", folders.size());
  auto library = std::make_shared<RecordingLibrary>(std::move(folders));
  // Set without the lock, as no other thread can know the library yet.
  library->unfinished_ = std::move(unfinished);
  library->roots_ = roots;
  library->found_imports_ = std::move(imports);
  return library;
}

void RecordingLibrary::clean_up_unfinished(const database::Pool* pool) {
  // Read before the lock is taken, so that the library is not blocked by this query. Without a
  // pool or after a failed read the list stays empty, and no folder is added from it below.
  std::vector<database::MadeFolder> made;
  if (pool) {
    auto recorded = database::made_folders(*pool);
    if (recorded) made = std::move(*recorded);
    else log::warn(kTarget, "The library's own folders cannot be read; no folder is removed: {}", recorded.error_text());
  }
  std::lock_guard lock(mutex_);
  // A folder the library records as unfinished that the scan did not take for one: it holds
  // something else besides.
  for (const auto& f : made) {
    const fsys::path folder(f.folder_path);
    std::error_code ec;
    // The link itself is looked at, not its target: a symbolic link that has taken the place of a
    // recorded folder is passed over.
    if (f.finished || !folder.is_absolute() || !fsys::is_directory(fsys::symlink_status(folder, ec))) continue;
    const std::string key = folder_key(folder);
    auto same = [&](const fsys::path& p) { return folder_key(p) == key; };
    if (std::any_of(folders_.begin(), folders_.end(), same) ||
        std::any_of(unfinished_.begin(), unfinished_.end(), [&](const UnfinishedFolder& u) { return same(u.folder); }))
      continue;
    unfinished_.push_back({folder, f.made_by == database::kMadeByImport, ""});
  }
  for (std::size_t i = 0; i < unfinished_.size(); ++i) {
    const UnfinishedFolder& candidate = unfinished_[i];
    // Removal needs both: the library must record the folder as unfinished, and
    // `remove_own_folder` must agree to remove it. The record is looked at first, so a folder
    // without one is not touched.
    if (recorded_unfinished(candidate, made) && remove_own_folder(candidate, roots_)) {
      log::warn(kTarget, "Removed the folder of an import or recording that did not finish: {}", candidate.folder.string());
      if (pool) (void)database::forget_made_folder(*pool, text::repair_utf8(candidate.folder.string()));
      // An import is offered again only when its cut-off folder is really gone. Candidates added
      // from the database above have no entry in `found_imports_`, so they are removed without
      // such an offer.
      if (candidate.import)
        for (auto& cut : found_imports_)
          if (cut.folder == candidate.folder) unfinished_imports_.push_back(cut);
      continue;
    }
    log::warn(kTarget, "Left the folder {}: the library does not record it as an unfinished one of the program's, or it holds other files",
              candidate.folder.string());
    left_.push_back(candidate.folder);
  }
  unfinished_.clear();
  found_imports_.clear();
}

// Empties the list while reading it, so a second call gets nothing and no import is offered twice.
std::vector<UnfinishedImport> RecordingLibrary::take_unfinished_imports() {
  std::lock_guard lock(mutex_);
  return std::exchange(unfinished_imports_, {});
}

std::vector<fsys::path> RecordingLibrary::take_left_folders() {
  std::lock_guard lock(mutex_);
  return std::exchange(left_, {});
}

RecordingLibrary::RecordingLibrary(std::vector<fsys::path> folders, std::chrono::milliseconds retry_every)
    : folders_(std::move(folders)), retry_every_(retry_every) {}

RecordingLibrary::~RecordingLibrary() {
  // The thread uses the library's members, so it has to end before any of them is destroyed. The
  // stop request also wakes it from its wait, so that the join does not last a full retry
  // interval.
  if (retry_.joinable()) {
    retry_.request_stop();
    retry_.join();
  }
}

// Body of the retry thread. The predicate is constantly false, so a wait ends by the interval
// running out or by the stop request, and the lock is free meanwhile. The first attempt therefore
// comes one interval after the start.
void RecordingLibrary::retry_held(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    (void)retry_cv_.wait_for(lock, stop, retry_every_, [] { return false; });
    if (stop.stop_requested()) return;
    // Entries leave the list when their metadata is written; the others stay for the next round.
    std::erase_if(unwritten_, [](const Unwritten& added) {
      auto written = complete_metadata(added.folder, added.meeting_id, added.missing);
      if (written) log::info(kTarget, "The metadata of the recording in {} is complete now", added.folder.string());
      return written.ok();
    });
    std::vector<std::pair<SavedListener, nlohmann::json>> told;
    for (auto& held : held_) {
      if (!held.on_disk()) write_held_transcript(held);
      // Being on the disk and being announced are separate, because `hold` and `not_in_library`
      // can finish the writing as well. The announcement is then still made here, in the next
      // round, and the flag keeps it to one.
      if (!held.on_disk() || held.announced) continue;
      held.announced = true;
      if (!held.on_saved) continue;
      const fsys::path& folder = held.recording.folder;
      nlohmann::json payload;
      payload["audio_file"] = text::repair_utf8((folder / kFinalAudioName).string());
      payload["meeting_folder"] = held.recording.folder_text;
      payload["meeting_name"] = held.recording.title;
      payload["transcript_file"] = text::repair_utf8((folder / kTranscriptsFileName).string());
      told.emplace_back(held.on_saved, std::move(payload));
    }
    if (told.empty()) continue;
    // Listeners run without the lock, on copies made under it. A listener may thus call back into
    // the library without a deadlock, and the held list may change while it runs.
    lock.unlock();
    for (const auto& [listener, payload] : told) listener(payload);
    lock.lock();
  }
}

static std::vector<database::TranscriptSegment> meeting_segments(const std::vector<TranscriptFileSegment>& segments) {
  std::vector<database::TranscriptSegment> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) out.push_back(meeting_segment(segment));
  return out;
}

// Tries what is still missing of one held recording: audio, transcript, then the list of its gaps.
// Finished parts are remembered in `held`, so a repeated call does only the rest. The caller must
// hold `mutex_`.
void RecordingLibrary::write_held_transcript(Held& held) {
  // The audio it could not write is tried again too, so that it is on the disk once there is
  // room, whether or not the person adds the recording before the program ends.
  if (auto& audio = held.recording.unfinished_audio) {
    if (auto saved = audio->finalize()) {
      log::info(kTarget, "The audio of the unsaved recording in {} is on the disk now", held.recording.folder_text);
      take_silenced_audio(held.recording, audio->silenced_stretches());
      // The save failed, but there is no checkpoint and no buffered sample, so there is nothing it
      // could ever write. Dropping the saver lets the later steps go on instead of waiting for
      // audio that does not exist.
      audio.reset();
    } else if (audio->checkpoint_count() == 0 && audio->buffered_samples() == 0) {
      audio.reset();
    }
  }
  if (!held.transcript_on_disk) {
    auto written = write_transcripts_file(held.recording.folder, meeting_segments(held.recording.segments));
    held.transcript_on_disk = written.ok();
    if (written)
      log::info(kTarget, "The transcript of the unsaved recording in {} is on the disk now", held.recording.folder_text);
  }
  // What it lacks is written last, once nothing of it can still change.
  if (held.transcript_on_disk && !held.recording.unfinished_audio && !held.missing_on_disk)
    held.missing_on_disk = write_held_missing(held.recording);
}

// Called with `mutex_` held, so two callers cannot both start a thread. Once started, the thread
// stays until the library is destroyed, even while nothing waits to be written.
void RecordingLibrary::start_retrying() const {
  if (!retry_.joinable())
    retry_ = std::jthread([this](std::stop_token stop) { retry_held(stop); });
}

// A failure is not returned, since the meeting is already in the database. The entry is kept for
// the retry thread instead, replacing an older one for the same folder so that outdated stretches
// are not written over newer ones.
void RecordingLibrary::complete_added(Unwritten added) const {
  auto written = complete_metadata(added.folder, added.meeting_id, added.missing);
  if (written) return;
  log::warn(kTarget, "The metadata of the recording in {} is kept to be written once there is room: {}",
            added.folder.string(), written.error_text());
  std::erase_if(unwritten_, [&](const Unwritten& u) { return folder_key(u.folder) == folder_key(added.folder); });
  unwritten_.push_back(std::move(added));
  start_retrying();
}

// Answers what the folder's metadata.json does not hold yet, looking first at held recordings and
// then at added ones. No value means nothing is waiting to be written for this folder; an empty
// list is a different answer.
std::optional<std::vector<MissingStretch>> RecordingLibrary::unwritten_missing(const fsys::path& folder) const {
  const std::string key = folder_key(folder);
  std::lock_guard lock(mutex_);
  for (const auto& held : held_)
    if (!held.missing_on_disk && folder_key(held.recording.folder) == key) return held.recording.missing;
  for (const auto& added : unwritten_)
    if (added.missing && folder_key(added.folder) == key) return added.missing;
  return std::nullopt;
}

// Takes over a recording whose save failed and tries at once to write it. A recording already held
// for the same folder is replaced, and the folder is noted once, because `not_in_library` and
// `add_to_library` consider noted folders only.
void RecordingLibrary::hold(StoppedRecording recording, SavedListener on_saved) {
  std::lock_guard lock(mutex_);
  start_retrying();
  // The key and the noted folder are taken before the recording is moved into the held list
  // further down.
  const std::string key = folder_key(recording.folder);
  std::erase_if(held_, [&](const Held& h) { return folder_key(h.recording.folder) == key; });
  if (std::none_of(folders_.begin(), folders_.end(), [&](const fsys::path& f) { return folder_key(f) == key; }))
    folders_.push_back(recording.folder);
  held_.push_back(Held{std::move(recording), false, std::move(on_saved), false, false});
  write_held_transcript(held_.back());
}

Status hold_unsaved_recording(shell::App& app, StoppedRecording recording) {
  auto library = app.try_state<RecordingLibrary>();
  if (!library) return fail("No library of recordings is open");
  // The listener keeps a reference to the App and is called from the retry thread, so the App has
  // to outlive that thread. Success means the recording is held, not that it is on the disk.
  library->hold(std::move(recording), [&app](const nlohmann::json& payload) { app.emit("recording-saved", payload); });
  return ok();
}

// Decides whether one folder is offered: it must have neither a stored nor a deleted meeting, and
// it needs metadata and audio. For a held recording the audio test is left out, as its audio may
// still be in memory. Both key lists must be sorted.
std::optional<RecordingNotInLibrary> RecordingLibrary::waiting(const fsys::path& folder,
                                                              const std::vector<std::string>& stored,
                                                              const std::vector<std::string>& deleted, bool held) const {
  const std::string key = folder_key(folder);
  if (listed(stored, key) || listed(deleted, key)) return std::nullopt;
  auto metadata = recorder_metadata(folder);
  if (!metadata || (!held && !holds_audio(folder))) return std::nullopt;
  RecordingNotInLibrary out;
  out.folder_path = text::repair_utf8(folder.string());
  auto name = metadata->find("meeting_name");
  out.title = name != metadata->end() && name->is_string() && !name->get<std::string>().empty()
                  ? name->get<std::string>()
                  : text::repair_utf8(folder.filename().string());
  auto created = metadata->find("created_at");
  if (created != metadata->end() && created->is_string()) out.created_at = created->get<std::string>();
  return out;
}

Result<std::vector<RecordingNotInLibrary>> RecordingLibrary::not_in_library(const database::Pool& pool) const {
  auto stored = database::meeting_folders(pool);
  if (!stored) return stored.error();
  auto deleted = database::deleted_meeting_folders(pool);
  if (!deleted) return deleted.error();
  const auto stored_keys = folder_keys(*stored);
  const auto deleted_keys = folder_keys(*deleted);
  std::vector<fsys::path> folders;
  std::vector<std::string> held;
  {
    // The folder list is copied under the lock, so the slower look into each folder further down
    // does not block the other methods. Held recordings get another try at being written first, so
    // that the list shows their latest state.
    std::lock_guard lock(mutex_);
    folders = folders_;
    for (auto& h : held_) {
      write_held_transcript(h);
      held.push_back(folder_key(h.recording.folder));
    }
  }
  // `listed` needs sorted keys, and these were gathered in the order the recordings were held.
  std::sort(held.begin(), held.end());
  std::vector<RecordingNotInLibrary> out;
  for (const auto& folder : folders)
    if (auto found = waiting(folder, stored_keys, deleted_keys, listed(held, folder_key(folder))))
      out.push_back(std::move(*found));
  std::sort(out.begin(), out.end(), newer);
  return out;
}

Result<std::string> RecordingLibrary::add_to_library(const database::Pool& pool, std::string_view folder_path,
                                                     const FfmpegLocator& locate_ffmpeg) const {
  const std::string key = folder_key(fsys::path(folder_path));
  // Held to the end, so two requests for one folder run one after the other and the second finds
  // the meeting the first one stored.
  std::lock_guard lock(mutex_);
  // A path from the caller is accepted only if it names a folder noted by the scan or by `hold`;
  // other folders on the disk cannot be added this way.
  auto noted = std::find_if(folders_.begin(), folders_.end(), [&](const fsys::path& f) { return folder_key(f) == key; });
  auto refused = fail("No recording waiting to be added to the library in " + std::string(folder_path));
  if (noted == folders_.end()) return refused;
  auto stored = database::meeting_folders(pool);
  if (!stored) return stored.error();
  auto deleted = database::deleted_meeting_folders(pool);
  if (!deleted) return deleted.error();
  const auto deleted_keys = folder_keys(*deleted);
  // A folder whose meeting was deleted is refused, so that the deletion is not undone by a page
  // still showing the old entry.
  if (listed(deleted_keys, key)) return refused;
  const auto stored_keys = folder_keys(*stored);
  if (listed(stored_keys, key)) {
    // Added meanwhile (another page, or twice in a row): the meeting that holds it answers.
    auto existing = database::find_meeting_by_folder(pool, text::repair_utf8(noted->string()));
    if (existing && *existing) return **existing;
  }
  auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return folder_key(h.recording.folder) == key; });
  if (held != held_.end()) {
    if (listed(stored_keys, key)) {
      held_.erase(held);
    } else {
      // On failure the recording stays held, with the audio and transcript in memory, and can be
      // added again once there is room.
      auto added = add_held(pool, held->recording);
      if (added) held_.erase(held);
      return added;
    }
  }
  // The empty lists switch off the tests for stored and deleted meetings, which were made above.
  // What remains is that metadata and audio are on the disk.
  auto entry = waiting(*noted, {}, {}, false);
  if (!entry) return refused;

  // How long it ran and how much reached the disk, read before the checkpoints go.
  const auto clock = read_recording_clock(*noted);
  tidy_recording_folder(*noted);
  std::error_code ec;
  // Checkpoints are joined only when the final audio file is missing, and removed only after a
  // successful join. If joining fails they stay as the sole copy of the sound, and the meeting is
  // added all the same.
  if (!fsys::exists(*noted / kFinalAudioName, ec)) {
    auto checkpoints = has_audio_checkpoints(*noted);
    if (checkpoints && *checkpoints) {
      auto recovered = recover_audio_from_checkpoints(*noted, locate_ffmpeg);
      if (recovered && recovered->status == "success") {
        if (auto cleaned = cleanup_checkpoints(*noted); !cleaned)
          log::warn(kTarget, "The checkpoints of {} stay: {}", noted->string(), cleaned.error_text());
      } else {
        log::warn(kTarget, "The checkpoints of {} could not be joined, they stay: {}", noted->string(),
                  recovered ? recovered->message : recovered.error_text());
      }
    }
  }

  auto segments = read_recording_segments(*noted);
  if (!segments) {
    log::warn(kTarget, "The transcript of {} cannot be read, the meeting is added without it: {}", noted->string(),
              segments.error_text());
    // An unreadable transcript does not hold the recording back: the meeting is stored with no
    // segments and the file stays where it is.
    segments = std::vector<database::TranscriptSegment>();
  }
  // The meeting keeps the time the recording began, so that it takes its place among the others.
  std::optional<database::DateTimeUtc> began;
  if (entry->created_at)
    if (auto parsed = database::DateTimeUtc::parse(*entry->created_at)) began = *parsed;
  auto meeting = database::create_meeting_for_folder(pool, entry->title, *segments, entry->folder_path, began);
  if (!meeting) return meeting.error();
  // From here on the meeting exists, so what follows logs its failures or leaves them to the retry
  // thread, and the id is returned either way. The loss is worked out with the clock read before
  // the checkpoints were removed.
  finish_made(pool, entry->folder_path);
  complete_added({*noted, meeting->meeting_id, lost_at_the_end(*noted, clock)});
  if (meeting->created) keep_recording_facts(pool, meeting->meeting_id, *noted);
  log::info(kTarget, "Added the recording in {} to the library as meeting {} with {} transcript segments",
            entry->folder_path, meeting->meeting_id, segments->size());
  return meeting->meeting_id;
}

// Writes the held parts to the disk before the meeting is created, so an error up to that point
// leaves no meeting behind. The caller must hold `mutex_` and drops the held entry on success.
Result<std::string> RecordingLibrary::add_held(const database::Pool& pool, StoppedRecording& held) const {
  if (held.unfinished_audio) {
    auto saved = held.unfinished_audio->finalize();
    // A recording that never got any audio has nothing to finish.
    if (!saved && (held.unfinished_audio->checkpoint_count() > 0 || held.unfinished_audio->buffered_samples() > 0))
      return fail("The recording's audio still cannot be saved: " + saved.error_text());
    // The gaps are updated before the saver is let go, since they are read from it. With the saver
    // gone, another attempt after a failed transcript write does not finish the audio a second
    // time.
    if (saved) take_silenced_audio(held, held.unfinished_audio->silenced_stretches());
    held.unfinished_audio.reset();
  }
  const auto segments = meeting_segments(held.segments);
  if (auto written = write_transcripts_file(held.folder, segments); !written)
    return fail("The recording's transcript still cannot be saved: " + written.error_text());
  tidy_recording_folder(held.folder);
  // The start comes from the folder's metadata; when it is missing or cannot be parsed, the
  // meeting is created without one.
  std::optional<database::DateTimeUtc> began;
  if (auto metadata = recorder_metadata(held.folder))
    if (auto created = metadata->find("created_at"); created != metadata->end() && created->is_string())
      if (auto parsed = database::DateTimeUtc::parse(created->get<std::string>())) began = *parsed;
  auto meeting = database::create_meeting_for_folder(pool, held.title, segments, held.folder_text, began);
  if (!meeting) return meeting.error();
  finish_made(pool, held.folder_text);
  // The list of gaps is handed over even when it is empty, so the metadata is brought in line with
  // what the held recording knows.
  complete_added({held.folder, meeting->meeting_id, held.missing});
  log::info(kTarget, "Added the recording in {} to the library as meeting {} with {} transcript segments",
            held.folder_text, meeting->meeting_id, segments.size());
  return meeting->meeting_id;
}

}  // namespace vl::audio
