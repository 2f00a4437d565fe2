#include "app/handlers/meetings_missing_command.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "database/repositories/meeting.hpp"
#include "recording/missing_stretches.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_service.hpp"
#include "shell/app.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::api {

CommandResult get_meeting_missing_stretches(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto row = database::get_meeting_by_id(*pool, *meeting_id);
  if (!row) return fail("Failed to retrieve meeting metadata: " + row.error_text());
  if (!*row) return fail("Meeting not found: " + *meeting_id);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // A stretch still marked as with the service while no transcription of this run has it was cut
  // off by the end of an earlier run (closed or crashed).
  auto recording = context.state<audio::RecordingService>();
  const bool answers_under_way = recording && (*recording)->late_answers.outstanding(*meeting_id);
  // Answers held in memory until there is room are named as such, whatever the file could take.
  const std::vector<audio::MissingStretch> held =
      recording ? (*recording)->late_answers.held(*meeting_id) : std::vector<audio::MissingStretch>();
  const auto is_held = [&](const audio::MissingStretch& s) {
    return std::any_of(held.begin(), held.end(), [&](const audio::MissingStretch& h) {
      return s.what == h.what && s.start_seconds < h.start_seconds + h.length_seconds &&
             h.start_seconds < s.start_seconds + s.length_seconds;
    });
  };
  std::vector<audio::MissingStretch> listed;
  // The folder is the one the library stored, never one the caller names. What its
  // metadata.json could not take yet (a full disk) is held by the recordings library.
  if (const auto& folder = (*row)->folder_path; folder && !folder->empty()) {
    const std::filesystem::path path(*folder);
    // A metadata.json that cannot say what the recording lacks is named, ahead of the rest.
    if (auto why = audio::unreadable_metadata(path))
      out.push_back(audio::MissingStretch{audio::kMissingMetadata, 0.0, 0.0, *why}.to_json());
    std::optional<std::vector<audio::MissingStretch>> unwritten;
    if (auto library = context.app().try_state<audio::RecordingLibrary>()) unwritten = library->unwritten_missing(path);
    for (auto stretch : unwritten ? *unwritten : audio::read_missing_stretches(path)) {
      const bool waiting = stretch.reason == transcription::kOutstandingReason || stretch.reason == transcription::kHeldReason;
      if (waiting && is_held(stretch)) continue;
      if (stretch.reason == transcription::kOutstandingReason && !answers_under_way)
        stretch.reason = transcription::kClosedReason;
      // Held by a run that ended before there was room: answered, never written.
      if (stretch.reason == transcription::kHeldReason) stretch.reason = transcription::kUnkeptReason;
      listed.push_back(std::move(stretch));
    }
  }
  if (!held.empty()) {
    listed.insert(listed.end(), held.begin(), held.end());
    std::stable_sort(listed.begin(), listed.end(), [](const audio::MissingStretch& a, const audio::MissingStretch& b) {
      return a.start_seconds < b.start_seconds;
    });
  }
  for (const auto& stretch : listed) out.push_back(stretch.to_json());
  return out;
}

}  // namespace vl::api
