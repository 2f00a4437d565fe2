/*
 * Lets the page find recordings that no meeting holds and turn one into a meeting. Both commands
 * first get the database pool and then the shared recording library, answer with the error if
 * either cannot be had, and leave the work to the library; failures there are logged before they
 * are returned.
 */
#include "app/handlers/recordings_library_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/meetings_command_support.hpp"
#include "recording/recorded_meeting.hpp"
#include "support/log.hpp"

namespace vl::api {

CommandResult list_recordings_not_in_library(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto library = context.state<audio::RecordingLibrary>("library");
  if (!library) return library.error();
  auto found = (*library)->not_in_library(*pool);
  if (!found) {
    log::error(kApiTarget, "Error listing the recordings not in the library: {}", found.error_text());
    return found.error();
  }
  // Made an array up front so that no recordings gives `[]`; a default-constructed value would be
  // `null`.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& recording : *found) out.push_back(recording.to_json());
  return out;
}

CommandResult add_recording_to_library(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto library = context.state<audio::RecordingLibrary>("library");
  if (!library) return library.error();
  auto folder = context.arg<std::string>("folderPath");
  if (!folder) return folder.error();
  log::info(kApiTarget, "add_recording_to_library called for folder: {}", *folder);
  auto meeting = (*library)->add_to_library(*pool, *folder);
  if (!meeting) {
    log::error(kApiTarget, "Error adding the recording in {} to the library: {}", *folder, meeting.error_text());
    // Adds a prefix for the page, while the listing command returns its error unchanged.
    return fail("Failed to add the recording to the library: " + meeting.error_text());
  }
  nlohmann::ordered_json out;
  out["meeting_id"] = *meeting;
  return out;
}

std::span<const std::pair<std::string_view, CommandFn>> recordings_library_commands() {
  // Static because the returned span only points at the table, which must outlive the call.
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"list_recordings_not_in_library", list_recordings_not_in_library},
      {"add_recording_to_library", add_recording_to_library},
  };
  return kCommands;
}

}  // namespace vl::api
