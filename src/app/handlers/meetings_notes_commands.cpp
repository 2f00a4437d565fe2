#include <nlohmann/json.hpp>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_records.hpp"
#include "meetings/meetings_sql.hpp"
#include "database/datetime.hpp"
#include "support/log.hpp"

namespace vl::api {
namespace {

// Later saves replace the text and the change time; created_at and notes_json stay.
constexpr const char* kSaveNotes =
    "INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at)\n"
    "             VALUES (?, ?, ?, ?)\n"
    "             ON CONFLICT(meeting_id) DO UPDATE SET\n"
    "             notes_markdown = excluded.notes_markdown,\n"
    "             updated_at = excluded.updated_at";

constexpr const char* kReadNotes =
    "SELECT meeting_id, notes_markdown, notes_json, created_at, updated_at FROM meeting_notes WHERE meeting_id = ?";

}  // namespace

CommandResult api_save_meeting_notes(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto notes = context.arg<std::string>("notesMarkdown");
  if (!notes) return notes.error();

  log::info(kApiTarget, "api_save_meeting_notes called for meeting_id: {}", *meeting_id);
  const std::string now = database::DateTimeUtc::now().to_rfc3339();
  auto saved = sql::execute(*pool, kSaveNotes, [&](database::Statement& s) {
    s.bind(1, *meeting_id).bind(2, *notes).bind(3, now).bind(4, now);
  });
  if (!saved) return fail("Failed to save meeting notes: " + saved.error_text());
  return json_null();
}

CommandResult api_get_meeting_notes(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();

  log::info(kApiTarget, "api_get_meeting_notes called for meeting_id: {}", *meeting_id);
  auto row = sql::fetch_optional<MeetingNotesRow>(
      *pool, kReadNotes, [&](database::Statement& s) { s.bind(1, *meeting_id); }, MeetingNotesRow::read);
  if (!row) return fail("Failed to get meeting notes: " + row.error_text());
  if (!*row) return json_null();
  return to_json(**row);
}

}  // namespace vl::api
