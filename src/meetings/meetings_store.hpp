#pragma once
// The meeting writes that run several statements: storing a finished meeting, deleting one with
// everything that belongs to it, relabelling a speaker, and replacing a segment's text. Each
// multi-statement operation runs in one transaction on one pooled connection, so it is stored
// whole or not at all. Safe from any thread; errors are the database layer's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::api {

// Inserts a meeting ("meeting-" + random UUID, both time stamps the same RFC 3339 instant) and one
// row per segment ("transcript-" + random UUID; the segments' own ids are not kept), in order.
// Gives the new meeting id. The first failing insert rolls everything back and is returned.
Result<std::string> create_meeting_with_transcripts(const database::Pool& pool, std::string_view title,
                                                    std::span<const database::TranscriptSegment> segments,
                                                    const std::optional<std::string>& folder_path);

// Removes the meeting's chunks, summary run, segments, action items and the meeting itself (its
// notes go by cascade). True when it existed and is gone; false when no meeting has the id
// (nothing changed). A blank id fails with the invalid-data error "meeting_id cannot be empty".
Result<bool> delete_meeting(const database::Pool& pool, std::string_view meeting_id);

// Puts `new_label` (already trimmed) on every segment of the meeting labelled exactly
// `old_label`, and makes it the last entry of the meeting's confirmed speakers (dropping
// `old_label`; "You" and "Remote" are never listed; an empty list is stored as NULL).
// Gives the number of segments relabelled.
Result<std::uint64_t> rename_speaker_in_meeting(const database::Pool& pool, std::string_view meeting_id,
                                                std::string_view old_label, std::string_view new_label);

// Replaces one segment's text as given; an id that matches no row changes nothing and succeeds.
Status update_transcript_text(const database::Pool& pool, std::string_view transcript_id, std::string_view text);

}  // namespace vl::api
