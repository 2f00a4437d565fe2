#pragma once
// Meetings: the row record, the list entry read from the meeting list's rows, the details with
// their transcript, renaming the meeting or one of its speakers, the calendar, link and
// participants columns, and deleting a meeting with everything that belongs to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/datetime.hpp"
#include "database/pool.hpp"
#include "database/repositories/transcript.hpp"
#include "support/result.hpp"

namespace vl::database {

class Row;

struct MeetingRow {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> folder_path;
  std::optional<std::string> participants;  // JSON array text; also none when the column is missing
  std::optional<std::string> started_at;    // when its recording began (RFC 3339), when known

  static Result<MeetingRow> read(const Row& row);
};

// One entry of the meeting list, read from a row of the list's statement.
struct MeetingListItem {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  std::optional<double> duration_seconds;
  std::int64_t speaker_count = 0;
  bool has_summary = false;
  std::optional<std::string> calendar_event_key;
  std::optional<std::string> meeting_link;
  // Whether the meeting has a transcript segment; true when the row does not tell.
  bool has_transcript = true;
  // The start of the first non-blank segment and of the completed summary's Markdown; none when
  // absent or when the row does not tell.
  std::optional<std::string> first_transcript;
  std::optional<std::string> summary_markdown;
  // The line the list shows and its source as the meetings table keeps them; used when
  // `line_kept`, else the line is made from the texts above.
  std::optional<std::string> first_line;
  std::optional<std::string> first_line_from;
  bool line_kept = false;
  // When the recording began (RFC 3339) and its audio's length, when known.
  std::optional<std::string> started_at;
  std::optional<double> audio_seconds;

  static Result<MeetingListItem> read(const Row& row);
};

// A meeting with its transcript, as the meeting details give it.
struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339, offset +00:00
  std::string updated_at;
  std::vector<TranscriptSegment> transcripts;  // time order, without word timings
  std::vector<std::string> participants;       // trimmed, empty names dropped
};

// The participants text as a list: a JSON array of strings, each trimmed, empty ones dropped;
// anything else (null, not such an array, trailing text) gives an empty list.
std::vector<std::string> parse_participants(const std::optional<std::string>& stored);

// None when no meeting has this id. A blank id fails with the invalid-data error
// "meeting_id cannot be empty"; otherwise the id is used as given (untrimmed).
Result<std::optional<MeetingRow>> get_meeting_by_id(const Pool& pool, std::string_view meeting_id);

// The same read without the blank-id check: a blank id finds no meeting.
Result<std::optional<MeetingRow>> find_meeting_by_id(const Pool& pool, std::string_view meeting_id);

// The meeting and its segments read in one transaction. A missing meeting fails with the
// no-rows error.
Result<MeetingDetails> get_meeting_with_transcripts(const Pool& pool, std::string_view meeting_id);

// Sets the title and updated_at (now, plain form). False when no meeting has this id.
Result<bool> update_meeting_title(const Pool& pool, std::string_view meeting_id, std::string_view title);

// The distinct folders stored meetings name, in no particular order.
// A meeting's calendar event key and participants (JSON array text); none for an unknown meeting.
struct MeetingEventLink {
  std::optional<std::string> event_key;
  std::optional<std::string> participants;
};
Result<std::optional<MeetingEventLink>> find_meeting_event_link(const Pool& pool, std::string_view meeting_id);

Result<std::vector<std::string>> meeting_folders(const Pool& pool);

// Each stored meeting that names a folder, with its id, in no particular order.
struct MeetingFolder {
  std::string meeting_id;
  std::string folder_path;
};
Result<std::vector<MeetingFolder>> meeting_folder_rows(const Pool& pool);

// The folders of the meetings the user deleted (their recordings stay on disk), in no order.
Result<std::vector<std::string>> deleted_meeting_folders(const Pool& pool);

// Each sets one column (none stores NULL) and updated_at (now, RFC 3339) of the meeting in one
// statement, and gives the number of rows changed (0 when no meeting has the id).
Result<std::uint64_t> set_meeting_calendar_event_key(const Pool& pool, std::string_view meeting_id,
                                                     const std::optional<std::string>& event_key);
Result<std::uint64_t> set_meeting_link(const Pool& pool, std::string_view meeting_id,
                                       const std::optional<std::string>& meeting_link);
// `participants` is the JSON array text.
Result<std::uint64_t> set_meeting_participants(const Pool& pool, std::string_view meeting_id,
                                               const std::optional<std::string>& participants);

// Puts `new_label` (already trimmed) on every segment of the meeting labelled exactly
// `old_label`, and makes it the last entry of the meeting's confirmed speakers (dropping
// `old_label`; "You" and "Remote" are never listed; an empty list is stored as NULL), in one
// transaction. Gives the number of segments relabelled.
Result<std::uint64_t> rename_speaker_in_meeting(const Pool& pool, std::string_view meeting_id,
                                                std::string_view old_label, std::string_view new_label);

// Removes the meeting's chunks, summary run, segments, action items and the meeting itself (its
// notes go by cascade), and remembers its folder among the deleted ones, in one transaction. True when it existed and is gone; false when no
// meeting has the id (nothing changed). A blank id fails with the invalid-data error
// "meeting_id cannot be empty".
Result<bool> delete_meeting(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
