#include <nlohmann/json.hpp>

#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_records.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/meeting_folder_id.hpp"
#include "support/fs_util.hpp"
#include "database/repositories/made_folder.hpp"
#include "database/repositories/transcript.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

// Some("path") with quotes and backslashes escaped, or None.
std::string debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string debug_number(const std::optional<double>& value) {
  return value ? "Some(" + json::format_double(*value) + ")" : "None";
}

}  // namespace

CommandResult api_save_transcript(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto title = context.arg<std::string>("meetingTitle");
  if (!title) return title.error();
  // Read in place: a large meeting's values are not copied.
  const auto listed = context.args().find("transcripts");
  const bool in_place = listed != context.args().end() && listed->is_array();
  Result<std::vector<nlohmann::json>> copied = std::vector<nlohmann::json>();
  if (!in_place) {
    copied = context.arg<std::vector<nlohmann::json>>("transcripts");
    if (!copied) return copied.error();
  }
  const std::span<const nlohmann::json> values =
      in_place ? std::span<const nlohmann::json>(listed->get_ref<const nlohmann::json::array_t&>()) : *copied;
  auto folder_path = context.optional_arg<std::string>("folderPath");
  if (!folder_path) return folder_path.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_save_transcript called for meeting: {}, transcripts: {}, folder_path: {}, auth_token: {}",
            *title, values.size(), debug_text(*folder_path), given(*token));
  const bool debug = log::enabled(log::Level::debug, kApiTarget);
  if (debug && !values.empty()) log::debug(kApiTarget, "First transcript data: {}", json::dump_pretty(values.front()));

  auto segments = read_transcript_segments(values);
  if (segments && context.text())
    if (auto repeated = repeated_segment_key(std::string_view(*context.text()), "transcripts"))
      segments = fail("duplicate field `" + *repeated + "`");
  if (!segments) {
    log::error(kApiTarget, "Failed to parse transcript segments: {}", segments.error_text());
    return fail("Invalid transcript data format: " + segments.error_text() + ". Please check the data structure.");
  }
  if (debug && !segments->empty()) {
    const auto& first = segments->front();
    log::debug(kApiTarget, "First parsed segment: text='{}', audio_start_time={}, audio_end_time={}, duration={}",
               text::truncate_chars(first.text, 50), debug_number(first.audio_start_time),
               debug_number(first.audio_end_time), debug_number(first.duration));
  }

  // A recording's folder holds one meeting: the recorder stores it when the recording stops, and
  // the page's own save that follows answers that meeting instead of making a second one.
  Result<std::string> meeting_id = fail("");
  if (*folder_path && !(*folder_path)->empty()) {
    // A meeting is never made pointing at a folder that is not there; the recorder's own meeting
    // of a folder gone since is still answered.
    std::error_code missing;
    (void)std::filesystem::symlink_status(**folder_path, missing);
    if (missing) {
      auto held = database::find_meeting_by_folder(*pool, **folder_path);
      if (!held || !*held) {
        log::error(kApiTarget, "Folder path does not exist: {}", **folder_path);
        return fail("Failed to save transcript: Recording folder not found: " + **folder_path);
      }
    }
    auto stored = database::create_meeting_for_folder(*pool, *title, *segments, **folder_path);
    meeting_id = stored ? Result<std::string>(stored->meeting_id) : Result<std::string>(stored.error());
    // Only a folder the library records the program made is written to, and only when its
    // metadata.json names no other meeting; a folder a page names is never made one of its own.
    const std::filesystem::path folder(**folder_path);
    auto own = stored ? database::is_made_folder(*pool, **folder_path) : Result<bool>(false);
    if (own && *own && audio::is_meeting_folder_of(folder, stored->meeting_id, audio::recordings_roots(context.app())))
      if (auto noted = audio::note_meeting_id(folder, stored->meeting_id); !noted)
        log::warn(kApiTarget, "The meeting id could not be written to metadata.json: {}", noted.error_text());
  } else {
    meeting_id = database::create_meeting_with_transcripts(*pool, *title, *segments, *folder_path);
  }
  if (!meeting_id) {
    log::error(kApiTarget, "Error saving transcript for meeting '{}': {}", *title, meeting_id.error_text());
    return fail("Failed to save transcript: " + meeting_id.error_text());
  }
  log::info(kApiTarget, "Successfully saved transcript and created meeting with id: {}", *meeting_id);
  nlohmann::ordered_json out;
  out["meeting_id"] = *meeting_id;
  out["message"] = "Transcript saved successfully";
  out["status"] = "success";
  return out;
}

}  // namespace vl::api
