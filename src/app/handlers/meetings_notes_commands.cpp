/*
 * Writes and reads back one meeting's notes for the interface. Each handler gets the database
 * pool, then its arguments, then makes a single repository call, so a bad argument ends the
 * command before any query.
 */
#include <nlohmann/json.hpp>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_records.hpp"
#include "database/repositories/meeting_notes.hpp"
#include "support/log.hpp"

namespace vl::api {

CommandResult api_save_meeting_notes(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto notes = context.arg<std::string>("notesMarkdown");
  if (!notes) return notes.error();

  // Only the meeting id is logged here, not the text of the notes.
  log::info(kApiTarget, "api_save_meeting_notes called for meeting_id: {}", *meeting_id);
  auto saved = database::save_meeting_notes(*pool, *meeting_id, *notes);
  if (!saved) return fail("Failed to save meeting notes: " + saved.error_text());
  return json_null();
}

CommandResult api_get_meeting_notes(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();

  log::info(kApiTarget, "api_get_meeting_notes called for meeting_id: {}", *meeting_id);
  auto row = database::get_meeting_notes(*pool, *meeting_id);
  if (!row) return fail("Failed to get meeting notes: " + row.error_text());
  // The outer result tells whether the query worked, the inner one whether a row exists: a meeting
  // without notes answers null, not an error.
  if (!*row) return json_null();
  return to_json(**row);
}

}  // namespace vl::api
