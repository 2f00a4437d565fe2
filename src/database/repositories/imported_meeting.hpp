#pragma once
// Storing a meeting made from an imported file: the meeting row and its transcript rows, all in
// one transaction, with the ids the import gave them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::database {

// Inserts the meeting (`created_at` = `updated_at` = `now`) and one transcript row per segment,
// in order, keeping the segments' ids; the speaker and word timings columns take their defaults.
// All or nothing. Fails with "DB error: {}", "Failed to start transaction: {}", "Failed to create
// meeting: {}", "Failed to insert transcript: {}" or "Failed to commit transaction: {}".
// `title_made`: the title is the program's (the file's name), which a summary's heading replaces.
Status insert_imported_meeting(const Pool& pool, std::string_view meeting_id, std::string_view title,
                               std::string_view now, std::string_view folder_path,
                               std::span<const TranscriptSegment> segments, bool title_made = false);

}  // namespace vl::database
