#pragma once
// The meeting columns a diarization run reads: the recording folder, the participants and the
// confirmed speakers. Each read is one statement on a pooled connection.
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

// The column's text for the meeting; none when no meeting has the id or the value is NULL.
Result<std::optional<std::string>> meeting_folder_path(const Pool& pool, std::string_view meeting_id);
Result<std::optional<std::string>> meeting_participants_text(const Pool& pool, std::string_view meeting_id);
Result<std::optional<std::string>> meeting_confirmed_speakers_text(const Pool& pool, std::string_view meeting_id);
// Whether a meeting has the id.
Result<bool> meeting_exists(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
