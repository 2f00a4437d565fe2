#pragma once
// The meeting records the meeting commands exchange with the interface, and their JSON forms.
// Every writer gives one object with its keys in a fixed order; which absent values are left out
// and which are written as null differs per record and is part of the form. Writers never fail.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/action_item.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::json {
class Document;
}

namespace vl::api {

using database::MeetingDetails;
using database::MeetingListItem;
using database::MeetingNotesRow;
using database::TranscriptSearchHit;
using database::TranscriptSegment;

struct MeetingMetadata {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339, offset +00:00
  std::string updated_at;
  std::optional<std::string> folder_path;
  std::vector<std::string> participants;
  // When the recording began, as the meeting list says it; left out when not known.
  std::optional<std::string> started_at = std::nullopt;
};

struct TranscriptPage {
  std::vector<TranscriptSegment> transcripts;
  std::int64_t total_count = 0;
  bool has_more = false;
};

// One segment from a value the interface sent: an object read by exact keys (others skipped, a
// repeated key refused, the first missing one of id, text, timestamp reported), or an array of
// the eight fields in order. The times take any number or null; speaker and word_timings a string
// or null (word timings travel as text, so an array there is refused). Fails with the reader's text.
Result<TranscriptSegment> read_transcript_segment(const nlohmann::json& value);

// Every value read in order; the first one that fails ends the reading with its error and no
// segment is returned.
Result<std::vector<TranscriptSegment>> read_transcript_segments(std::span<const nlohmann::json> values);

// The first of a segment's own keys that one of the segments under `list_key` in the parsed text
// repeats (a parsed value holds only the later of the two), or nothing.
std::optional<std::string> repeated_segment_key(const json::Document& doc, std::string_view list_key);
// The same, read from the text as it goes, holding no more of it than the keys of one segment.
std::optional<std::string> repeated_segment_key(std::string_view text, std::string_view list_key);

// Absent optional fields of a segment are left out; participants and transcripts are always
// arrays; folder_path is left out when absent.
nlohmann::ordered_json to_json(const MeetingDetails& details);
nlohmann::ordered_json to_json(const MeetingMetadata& metadata);
nlohmann::ordered_json to_json(const TranscriptPage& page);
// All keys always written; absent values (and a duration that is not finite) as null. After the
// list's own keys come "first_line", the line the list shows (first_summary_line of the summary,
// else first_transcript_line of the first segment), and "first_line_from" ("summary",
// "transcript" or null), then "started_at" (when the recording began, or null) and
// "audio_seconds" (the audio's length, or null).
nlohmann::ordered_json to_json(const MeetingListItem& item);
// The list as one JSON array of to_json(item), the very text dump_compact would give, written
// straight from the items (as a json::written_json value).
nlohmann::ordered_json list_json(const std::vector<MeetingListItem>& items);
// Appends one entry of that array, the text to_json(item) gives for the same entry.
void append_list_entry(std::string& out, const database::MeetingListView& item);
nlohmann::ordered_json to_json(const TranscriptSearchHit& hit);
nlohmann::ordered_json to_json(const MeetingNotesRow& notes);

}  // namespace vl::api
