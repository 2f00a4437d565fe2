#include "app/handlers/meetings_missing_command.hpp"

#include <nlohmann/json.hpp>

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
  // The folder is the one the library stored, never one the caller names. What its
  // metadata.json could not take yet (a full disk) is held by the recordings library.
  if (const auto& folder = (*row)->folder_path; folder && !folder->empty()) {
    const std::filesystem::path path(*folder);
    std::optional<std::vector<audio::MissingStretch>> held;
    if (auto library = context.app().try_state<audio::RecordingLibrary>()) held = library->unwritten_missing(path);
    for (auto stretch : held ? *held : audio::read_missing_stretches(path)) {
      if (stretch.reason == transcription::kOutstandingReason && !answers_under_way)
        stretch.reason = transcription::kClosedReason;
      out.push_back(stretch.to_json());
    }
  }
  return out;
}

}  // namespace vl::api
