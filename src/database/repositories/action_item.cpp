/*
 * Stores and lists the action items of meetings, and renews those extracted by the language model
 * without losing the user's changes. Each function that touches the database borrows a connection
 * from the pool for the length of its call and passes the first error back. Renewal depends on a
 * convention shared by the writers here: an extracted item starts with equal created_at and
 * updated_at, and update_action_item moves updated_at on, so a difference marks an item as edited.
 */
#include "database/repositories/action_item.hpp"

#include <algorithm>

#include "database/datetime.hpp"
#include "database/error.hpp"
#include "database/transaction.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

// The column order must match the bind numbers in insert_row.
constexpr const char* kInsertActionItem =
    "INSERT INTO action_items (id, meeting_id, text, owner, due_date, status, source, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Works on a bare connection, so it serves a single insert as well as one inside the transaction
// of replace_ai_action_items.
Result<std::uint64_t> insert_row(Connection& connection, const ActionItemRow& row) {
  auto insert = connection.prepare(kInsertActionItem);
  if (!insert) return insert.error();
  insert->bind(1, row.id).bind(2, row.meeting_id).bind(3, row.text).bind(4, row.owner).bind(5, row.due_date)
      .bind(6, row.status).bind(7, row.source).bind(8, row.created_at).bind(9, row.updated_at);
  return insert->execute();
}

}  // namespace

// Columns are read by name, so a query may list them in any order but must include each one named
// here.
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

// The item part reuses ActionItemRow::read, so the query must give the item's columns their plain
// names and add the title as meeting_title.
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

// The inner join leaves out an item whose meeting has no row. Sorting uses the meeting's
// created_at and not its id, so items of two meetings with the same stamp can be interleaved.
Result<std::vector<ActionItemWithMeetingRow>> get_all_action_items(const Pool& pool, bool include_done) {
  static constexpr const char* kOpenOnly =
      "SELECT a.id, a.meeting_id, a.text, a.owner, a.due_date, a.status, a.source, a.created_at, a.updated_at, "
      "m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id "
      "WHERE a.status = 'open' ORDER BY m.created_at DESC, a.created_at ASC, a.id ASC";
  // Apart from the missing status filter this must stay the same as kOpenOnly, since one reader
  // and one order serve both.
  static constexpr const char* kAll =
      "SELECT a.id, a.meeting_id, a.text, a.owner, a.due_date, a.status, a.source, a.created_at, a.updated_at, "
      "m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id "
      "ORDER BY m.created_at DESC, a.created_at ASC, a.id ASC";
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(include_done ? kAll : kOpenOnly);
  if (!select) return select.error();
  return select->fetch_all<ActionItemWithMeetingRow>(ActionItemWithMeetingRow::read);
}

std::string new_action_item_id() { return "action-" + crypto::uuid_v4(); }

Status insert_action_item(const Pool& pool, const ActionItemRow& item) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto inserted = insert_row(**connection, item);
  if (!inserted) return unknown_meeting_or(inserted.error(), item.meeting_id);
  return ok();
}

// All the listed columns are overwritten, so a caller changing one field must pass the current
// values of the others. Source and created_at stay: an edited "ai" item is still "ai", which lets
// the renewal find its text. An unknown id gives 0, not an error.
Result<std::uint64_t> update_action_item(const Pool& pool, std::string_view id, std::string_view text,
                                         const std::optional<std::string>& owner,
                                         const std::optional<std::string>& due_date, std::string_view status) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare(
      "UPDATE action_items SET text = ?, owner = ?, due_date = ?, status = ?, updated_at = ? WHERE id = ?");
  if (!update) return update.error();
  update->bind(1, text).bind(2, owner).bind(3, due_date).bind(4, status).bind(5, now).bind(6, id);
  return update->execute();
}

Result<std::uint64_t> delete_action_item(const Pool& pool, std::string_view id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto remove = (*connection)->prepare("DELETE FROM action_items WHERE id = ?");
  if (!remove) return remove.error();
  remove->bind(1, id);
  return remove->execute();
}

// Suppose the meeting has untouched "ai" item A and completed "ai" item B, and `items` holds A, B
// and C. A is deleted, B is kept, then A is inserted afresh under a new id, B is skipped and C is
// added. The answer holds A and C, not B. Manual items play no part, even with an equal text.
Result<std::vector<ActionItemRow>> replace_ai_action_items(const Pool& pool, std::string_view meeting_id,
                                                           std::span<const NewActionItem> items) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The write lock is taken up front, so no other writer can change the items between the delete,
  // the read and the inserts. An early return leaves the transaction uncommitted, and the pool
  // rolls back one still open when the connection comes back.
  auto tx = Transaction::begin(**connection, Transaction::Mode::immediate);
  if (!tx) return tx.error();
  auto& c = tx->connection();
  // Items the user completed or edited stay: only untouched extracted items are renewed.
  auto remove = c.prepare(
      "DELETE FROM action_items WHERE meeting_id = ? AND source = 'ai' AND status = 'open' AND updated_at = created_at");
  if (!remove) return remove.error();
  remove->bind(1, meeting_id);
  if (auto r = remove->execute(); !r) return r.error();

  // Read after the delete, so the list holds just the survivors. Read earlier, it would include
  // the removed items and keep their texts from being inserted again.
  auto kept_texts = c.prepare("SELECT text FROM action_items WHERE meeting_id = ? AND source = 'ai'");
  if (!kept_texts) return kept_texts.error();
  kept_texts->bind(1, meeting_id);
  auto kept = kept_texts->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("text"); });
  if (!kept) return kept.error();

  std::vector<ActionItemRow> inserted;
  for (const auto& item : items) {
    // The match is exact, so a text differing in case or spacing counts as new. The list isn't
    // extended in the loop, so equal texts within `items` are not merged.
    if (std::find(kept->begin(), kept->end(), item.text) != kept->end()) continue;
    ActionItemRow row;
    row.id = new_action_item_id();
    row.meeting_id = std::string(meeting_id);
    row.text = item.text;
    row.owner = item.owner;
    row.due_date = item.due_date;
    row.status = "open";
    row.source = "ai";
    // One clock reading for both, so that "never updated" can be told later.
    row.created_at = DateTimeUtc::now().to_rfc3339();
    // Copied, not read from the clock again: a second reading could differ, and the next renewal
    // would take the item for an edited one and keep it.
    row.updated_at = row.created_at;
    if (auto r = insert_row(c, row); !r) return unknown_meeting_or(r.error(), row.meeting_id);
    inserted.push_back(std::move(row));
  }
  // The rows are handed out only after the commit succeeds, so a caller never gets ids that were
  // not stored.
  VL_TRY(tx->commit());
  log::info("app_lib::database::repositories::action_item", "Replaced AI action items for meeting {}: {} items",
            meeting_id, inserted.size());
  return inserted;
}

}  // namespace vl::database
