/*
 * Commands that edit or delete a stored meeting: its calendar event and link, its participants,
 * its title, or the meeting itself. Each decodes all its arguments before the first write, so an
 * unreadable one leaves the meeting as it was. The database's answer is then checked twice: first
 * whether the call failed, then whether it found a meeting, since an unknown id comes back as a
 * success with 0 or false.
 */
#include <nlohmann/json.hpp>

#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_link.hpp"
#include "database/error.hpp"
#include "database/repositories/meeting.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {

CommandResult api_set_meeting_calendar_event(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto event_key = context.optional_arg<std::string>("eventKey");
  if (!event_key) return event_key.error();
  auto meeting_link = context.optional_arg<std::string>("meetingLink");
  if (!meeting_link) return meeting_link.error();

  // Stays empty when the event key is absent, null or only spaces, and the empty value is what
  // gets stored; so leaving the key out does not keep the old one.
  std::optional<std::string> key;
  if (*event_key) {
    auto trimmed = text::trim(**event_key);
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  auto saved = database::set_meeting_calendar_event_key(*pool, *meeting_id, key);
  if (!saved) {
    log::error(kApiTarget, "Failed to save calendar event for {}: {}", *meeting_id, saved.error_text());
    return fail("Failed to save calendar event: " + saved.error_text());
  }
  // Checked before the link is written, so an unknown id ends here and the second write only runs
  // for a meeting that was found.
  if (*saved == 0) return database::no_meeting_with_id(*meeting_id);
  // Unlike the key, a link that was not given leaves the stored one alone. A given link goes
  // through normalize_meeting_link first.
  if (*meeting_link) {
    auto link = database::set_meeting_link(*pool, *meeting_id, normalize_meeting_link(**meeting_link));
    if (!link) {
      log::error(kApiTarget, "Failed to save meeting link for {}: {}", *meeting_id, link.error_text());
      return fail("Failed to save meeting link: " + link.error_text());
    }
  }
  return json_null();
}

CommandResult api_set_meeting_participants(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto participants = context.arg<std::vector<std::string>>("participants");
  if (!participants) return participants.error();

  log::info(kApiTarget, "api_set_meeting_participants called for meeting_id: {} ({} names)", *meeting_id,
            participants->size());
  // Names keep their order and their duplicates; only outer spaces and blank entries go. [" Ann ",
  // "", "Bo"] is stored as ["Ann","Bo"].
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : *participants) {
    auto trimmed = text::trim(name);
    if (!trimmed.empty()) names.push_back(std::string(trimmed));
  }
  // With no names left, an empty value is stored instead of the text "[]", so a list of blanks and
  // an empty list end up the same.
  std::optional<std::string> value;
  if (!names.empty()) value = json::dump_compact(names);
  auto saved = database::set_meeting_participants(*pool, *meeting_id, value);
  if (!saved) {
    log::error(kApiTarget, "Failed to save participants for {}: {}", *meeting_id, saved.error_text());
    return fail("Failed to save participants: " + saved.error_text());
  }
  if (*saved == 0) return database::no_meeting_with_id(*meeting_id);
  nlohmann::ordered_json out;
  out["message"] = "Participants saved successfully";
  return out;
}

// The title is stored as given, without trimming. The token takes no part in the update; it is
// decoded and mentioned in the log.
CommandResult api_save_meeting_title(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto title = context.arg<std::string>("title");
  if (!title) return title.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", *meeting_id,
            given(*token));
  auto renamed = database::update_meeting_title(*pool, *meeting_id, *title);
  if (!renamed) {
    log::error(kApiTarget, "Failed to update meeting {}", renamed.error_text());
    return fail("Failed to update meeting: " + renamed.error_text());
  }
  // The query itself worked here but matched no meeting, so the error names the id instead of a
  // database failure.
  if (!*renamed) {
    log::error(kApiTarget, "No meeting found with id {}", *meeting_id);
    return fail("No meeting found with id " + *meeting_id);
  }
  log::info(kApiTarget, "Successfully saved meeting title");
  nlohmann::ordered_json out;
  out["message"] = "Meeting title saved successfully";
  return out;
}

// Deleting the same meeting twice is an error the second time: the database then reports false,
// which is logged as a warning, not as an error, and answered as a failure.
CommandResult api_delete_meeting(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_delete_meeting called for meeting_id(native): {}, auth_token: {}", *meeting_id,
            given(*token));
  auto deleted = database::delete_meeting(*pool, *meeting_id);
  if (!deleted) {
    log::error(kApiTarget, "Error deleting meeting {}: {}", *meeting_id, deleted.error_text());
    return fail("Failed to delete meeting: " + deleted.error_text());
  }
  if (!*deleted) {
    log::warn(kApiTarget, "Meeting not found or already deleted: {}", *meeting_id);
    return fail("Meeting not found or could not be deleted: " + *meeting_id);
  }
  log::info(kApiTarget, "Successfully deleted meeting {}", *meeting_id);
  // The ordered JSON type keeps the fields as inserted, `message` before `status`.
  nlohmann::ordered_json out;
  out["message"] = "Meeting deleted successfully";
  out["status"] = "success";
  return out;
}

}  // namespace vl::api
