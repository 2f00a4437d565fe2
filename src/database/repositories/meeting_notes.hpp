#pragma once
// A meeting's notes (one row of `meeting_notes`): saving the text and reading the row.
#include <optional>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/action_item.hpp"
#include "support/result.hpp"

namespace vl::database {

// Stores the notes text with created_at and updated_at now (RFC 3339) for a new row; a later save
// replaces only the text and updated_at (created_at and notes_json stay).
Status save_meeting_notes(const Pool& pool, std::string_view meeting_id, std::string_view notes_markdown);

// None when the meeting has no notes row.
Result<std::optional<MeetingNotesRow>> get_meeting_notes(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
