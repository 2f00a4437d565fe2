#pragma once
// Replacing a meeting's whole transcript, as a retranscription does: the old rows go and the new
// ones come in one transaction, so a failure anywhere keeps the old transcript.
#include <span>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::database {

class Connection;

// Inserts one row per segment (its id, text, timestamp and the three times; speaker and word
// timings stay unset) inside the caller's transaction. Error: "Failed to insert transcript: "
// followed by the database's text.
Status insert_transcript_rows(Connection& connection, std::string_view meeting_id,
                              std::span<const TranscriptSegment> segments);

// Deletes the meeting's rows and inserts one row per segment (its id, text, timestamp and the
// three times; speaker and word timings stay unset). Errors, each followed by the database's
// text: "DB error: ", "Failed to start transaction: ", "Failed to delete existing transcripts: ",
// "Failed to insert transcript: ", "Failed to commit transaction: ". The meeting row is untouched.
Status replace_meeting_transcripts(const Pool& pool, std::string_view meeting_id,
                                   std::span<const TranscriptSegment> segments);

}  // namespace vl::database
