/*
 * Writes and reads the `meeting_notes` row of a meeting, with one statement per call on a pooled
 * connection; saving is an upsert, so callers need not check first whether notes exist.
 */
#include "database/repositories/meeting_notes.hpp"

#include <string>

#include "database/datetime.hpp"
#include "database/error.hpp"

namespace vl::database {

Status save_meeting_notes(const Pool& pool, std::string_view meeting_id, std::string_view notes_markdown) {
  // Taken once and bound twice, so a new row starts with equal created_at and updated_at.
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // `excluded` is the row the insert tried to store. On a second save its created_at is dropped
  // because the update does not name that column, and notes_json stays for the same reason.
  auto upsert = (*connection)->prepare(
      "INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at)\n"
      "             VALUES (?, ?, ?, ?)\n"
      "             ON CONFLICT(meeting_id) DO UPDATE SET\n"
      "             notes_markdown = excluded.notes_markdown,\n"
      "             updated_at = excluded.updated_at");
  if (!upsert) return upsert.error();
  upsert->bind(1, meeting_id).bind(2, notes_markdown).bind(3, now).bind(4, now);
  auto saved = upsert->execute();
  // Only a failure of the execution itself is passed on with the meeting id; acquire and prepare
  // errors return unchanged.
  if (!saved) return unknown_meeting_or(saved.error(), meeting_id);
  return ok();
}

Result<std::optional<MeetingNotesRow>> get_meeting_notes(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(
      "SELECT meeting_id, notes_markdown, notes_json, created_at, updated_at FROM meeting_notes WHERE meeting_id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<MeetingNotesRow>(MeetingNotesRow::read);
}

}  // namespace vl::database
