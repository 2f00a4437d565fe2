#pragma once
// A meeting's notes and action items: the row records other subsystems read, and the list of a
// meeting's action items.
#include <optional>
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

// The meeting's items, oldest created_at first, ties by id (both compared as text).
Result<std::vector<ActionItemRow>> get_action_items_by_meeting(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
