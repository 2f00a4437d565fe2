#pragma once
// Transcript segments of a meeting: the row record, the shared segment record with its JSON form,
// storing a finished meeting with its segments, the reads in time order (whole or by page), text
// and speaker edits, and the excerpt of a search hit.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/datetime.hpp"
#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

class Row;

// One row of `transcripts` (the word timings column is not part of it).
struct TranscriptRow {
  std::string id;
  std::string meeting_id;
  std::string transcript;
  std::string timestamp;
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;

  static Result<TranscriptRow> read(const Row& row);
};

// One transcript segment as the interface and the database exchange it.
struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::string> word_timings;  // the stored JSON array text, carried as one string
};

// {"id", "text", "timestamp", then "audio_start_time", "audio_end_time", "duration", "speaker",
// "word_timings" only when present}; a number that is not finite is written as null.
nlohmann::ordered_json to_json(const TranscriptSegment& segment);

// Segments with a start time first (ascending), then those without; ties in insertion order.
inline constexpr std::string_view kTranscriptOrder = "ORDER BY audio_start_time IS NULL, audio_start_time ASC, rowid ASC";

// Inserts a meeting ("meeting-" + random UUID, both time stamps the same RFC 3339 instant) and one
// row per segment ("transcript-" + random UUID; the segments' own ids are not kept), in order, in
// one transaction. Gives the new meeting id. The first failing insert rolls everything back and
// is returned. A title other than the recorder's own "Meeting, Dec 19 at 10:33" is kept as the
// person's: a summary's heading does not replace it.
Result<std::string> create_meeting_with_transcripts(const Pool& pool, std::string_view title,
                                                    std::span<const TranscriptSegment> segments,
                                                    const std::optional<std::string>& folder_path);

// What storing a meeting for a recording's folder did: the meeting's id, and whether it was made
// now (false: a meeting already named the folder and was left as it was).
struct FolderMeeting {
  std::string meeting_id;
  bool created = false;
};

// The meeting whose folder_path is exactly `folder_path` (the first one stored when several are),
// or none.
Result<std::optional<std::string>> find_meeting_by_folder(const Pool& pool, std::string_view folder_path);

// The one meeting of a recording's folder: in one transaction that holds the write lock from its
// start, answers the meeting that already names `folder_path` unchanged, or stores a new one as
// create_meeting_with_transcripts does. Two callers for the same folder thus never make two. A new
// meeting is created at `created_at` when given (a recording added to the library later keeps its
// own time), now otherwise.
Result<FolderMeeting> create_meeting_for_folder(const Pool& pool, std::string_view title,
                                                std::span<const TranscriptSegment> segments,
                                                std::string_view folder_path,
                                                const std::optional<DateTimeUtc>& created_at = std::nullopt);

// Adds one segment to an existing meeting ("transcript-" + random UUID), in one transaction that
// also brings the meeting's list entry up to date. False, and nothing is written, when no meeting
// has that id (it was deleted).
Result<bool> add_meeting_transcript(const Pool& pool, std::string_view meeting_id, const TranscriptSegment& segment);

// The meeting's segments in time order; an id that matches nothing gives an empty list.
Result<std::vector<TranscriptRow>> get_transcripts_by_meeting(const Pool& pool, std::string_view meeting_id);

// How many segments the meeting has (0 for an id that matches nothing).
Result<std::int64_t> count_transcripts(const Pool& pool, std::string_view meeting_id);

// The meeting's segments in time order, `limit` of them after skipping `offset`, with SQLite's
// LIMIT and OFFSET rules (a negative limit has no bound, a negative offset skips nothing).
Result<std::vector<TranscriptRow>> get_transcripts_page(const Pool& pool, std::string_view meeting_id,
                                                        std::int64_t limit, std::int64_t offset);

// Replaces one segment's text as given; an id that matches no row changes nothing and succeeds.
Status update_transcript_text(const Pool& pool, std::string_view transcript_id, std::string_view text);

// Sets the speaker of each (transcript id, label) pair in one transaction (all or none) and gives
// the number of rows changed. An empty list takes no connection.
Result<std::uint64_t> update_speaker_labels(const Pool& pool,
                                            std::span<const std::pair<std::string, std::string>> labels);

// The excerpt shown for a search hit: up to 100 bytes either side of the first case-insensitive
// occurrence of `query`, with "..." where text was cut; without a match the first 200 characters.
// Cuts always fall on character boundaries. Never fails.
std::string match_context(std::string_view text, std::string_view query);

}  // namespace vl::database
