#pragma once
// A meeting's notes and action items: the row records other subsystems read, the lists of action
// items, their creation, edits and removal, and the renewal of a meeting's extracted ("ai") items.
// The time stamps these functions write are the current time in RFC 3339 with +00:00.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

class Row;

// Time stamps in these records are the stored text, never parsed.
struct MeetingNotesRow {
  std::string meeting_id;
  std::optional<std::string> notes_markdown;
  std::optional<std::string> notes_json;
  std::string created_at;
  std::string updated_at;

  static Result<MeetingNotesRow> read(const Row& row);
};

struct ActionItemRow {
  std::string id;
  std::string meeting_id;
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  std::string status;  // 'open' or 'done'
  std::string source;  // 'ai' or 'manual'
  std::string created_at;
  std::string updated_at;

  static Result<ActionItemRow> read(const Row& row);
};

struct ActionItemWithMeetingRow {
  ActionItemRow item;
  std::string meeting_title;

  static Result<ActionItemWithMeetingRow> read(const Row& row);
};

// An item the language model found, already trimmed.
struct NewActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
};

// The meeting's items, oldest created_at first, ties by id (both compared as text).
Result<std::vector<ActionItemRow>> get_action_items_by_meeting(const Pool& pool, std::string_view meeting_id);

// Every meeting's items with the meeting's title: newest meeting first, then as above. Only the
// open ones unless `include_done`.
Result<std::vector<ActionItemWithMeetingRow>> get_all_action_items(const Pool& pool, bool include_done);

// "action-" and a random version-4 UUID.
std::string new_action_item_id();

// Inserts the row as given.
Status insert_action_item(const Pool& pool, const ActionItemRow& item);

// Sets text, owner, due date, status and updated_at (now) of the item; gives the number of rows
// changed (0 when no item has the id).
Result<std::uint64_t> update_action_item(const Pool& pool, std::string_view id, std::string_view text,
                                         const std::optional<std::string>& owner,
                                         const std::optional<std::string>& due_date, std::string_view status);

// Gives the number of rows removed (0 or 1).
Result<std::uint64_t> delete_action_item(const Pool& pool, std::string_view id);

// In one immediate transaction: removes the meeting's "ai" items the user has not touched (still
// open and never updated), then inserts `items` as open "ai" items (a new id each, created_at and
// updated_at one reading of the clock) unless a kept "ai" item has the same text. Answers the
// inserted rows in order.
Result<std::vector<ActionItemRow>> replace_ai_action_items(const Pool& pool, std::string_view meeting_id,
                                                           std::span<const NewActionItem> items);

}  // namespace vl::database
