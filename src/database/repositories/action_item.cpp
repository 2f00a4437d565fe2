#include "database/repositories/action_item.hpp"

namespace vl::database {

Result<MeetingNotesRow> MeetingNotesRow::read(const Row& row) {
  MeetingNotesRow out;
  VL_TRY(read_into(row, "meeting_id", out.meeting_id));
  VL_TRY(read_into(row, "notes_markdown", out.notes_markdown));
  VL_TRY(read_into(row, "notes_json", out.notes_json));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "updated_at", out.updated_at));
  return out;
}

Result<ActionItemRow> ActionItemRow::read(const Row& row) {
  ActionItemRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "meeting_id", out.meeting_id));
  VL_TRY(read_into(row, "text", out.text));
  VL_TRY(read_into(row, "owner", out.owner));
  VL_TRY(read_into(row, "due_date", out.due_date));
  VL_TRY(read_into(row, "status", out.status));
  VL_TRY(read_into(row, "source", out.source));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "updated_at", out.updated_at));
  return out;
}

Result<ActionItemWithMeetingRow> ActionItemWithMeetingRow::read(const Row& row) {
  auto item = ActionItemRow::read(row);
  if (!item) return item.error();
  ActionItemWithMeetingRow out{std::move(item).value(), {}};
  VL_TRY(read_into(row, "meeting_title", out.meeting_title));
  return out;
}

Result<std::vector<ActionItemRow>> get_action_items_by_meeting(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(
      "SELECT id, meeting_id, text, owner, due_date, status, source, created_at, updated_at "
      "FROM action_items "
      "WHERE meeting_id = ? ORDER BY created_at ASC, id ASC");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_all<ActionItemRow>(ActionItemRow::read);
}

}  // namespace vl::database
