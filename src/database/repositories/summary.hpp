#pragma once
// A meeting's summary run (one row of `summary_processes`) and its transcript (the row of
// `transcript_chunks`): starting a run, storing its transcript, ending it, reading it, cancelling
// it with the previous result restored, and storing an edited summary. The three endings of a run
// change only a row that is still 'PENDING', so whichever ending comes first stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/datetime.hpp"
#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

class Row;

inline constexpr std::string_view kCancelledByUser = "Generation was cancelled by user";
// A run the program's end stopped, said so when it ends and at the next start alike.
inline constexpr std::string_view kEndedByProgramExit =
    "The summary was interrupted because the program ended. Please generate it again.";

struct SummaryProcessRow {
  std::string meeting_id;
  std::string status;  // 'PENDING', 'completed', 'failed' or 'cancelled'
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<DateTimeUtc> start_time;
  std::optional<DateTimeUtc> end_time;
  std::int64_t chunk_count = 0;  // NULL reads as 0
  double processing_time = 0.0;  // NULL reads as 0.0
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<DateTimeUtc> result_backup_timestamp;

  static Result<SummaryProcessRow> read(const Row& row);
};

// None when the meeting has no summary process.
Result<std::optional<SummaryProcessRow>> get_summary_process(const Pool& pool, std::string_view meeting_id);

// 'PENDING' with the previous result kept as the backup (a new row when there was none).
Status create_or_reset_summary_process(const Pool& pool, std::string_view meeting_id);
// The run's transcript and chunking choice, replacing any earlier one of the meeting.
Status save_transcript_chunks(const Pool& pool, std::string_view meeting_id, std::string_view text,
                              std::string_view model, std::string_view model_name, std::int32_t chunk_size,
                              std::int32_t overlap);

// Each answers the number of rows changed (0 when the row had already ended or is gone).
// Completing also gives the meeting `title`, in the same transaction and only when the run was
// still pending, so a run cancelled meanwhile renames nothing.
Result<std::uint64_t> mark_summary_completed(const Pool& pool, std::string_view meeting_id,
                                             std::string_view result_json, std::uint64_t chunk_count,
                                             double processing_time,
                                             std::optional<std::string_view> title = std::nullopt);
Result<std::uint64_t> mark_summary_failed(const Pool& pool, std::string_view meeting_id, std::string_view error);
// Ends as failed, with `error`, every run still 'PENDING': called at start-up, when no run of
// this process exists yet, so such a row was left by a process that ended mid-run. Answers how
// many rows it ended.
Result<std::uint64_t> fail_interrupted_summaries(const Pool& pool, std::string_view error);
// Ends a pending run as cancelled with `error` (the person's cancel, or the program's end).
Result<std::uint64_t> mark_summary_cancelled(const Pool& pool, std::string_view meeting_id,
                                             std::string_view error = kCancelledByUser);

// The process row the summary page polls: also a summary stored with save_edited_summary, which
// no run (and so no transcript_chunks row) preceded.
Result<std::optional<SummaryProcessRow>> get_summary_with_chunks(const Pool& pool, std::string_view meeting_id);

// Stores an edited summary as the result (creating a 'completed' row when the meeting has none)
// and touches the meeting, in one transaction. False when no meeting has the id.
Result<bool> save_edited_summary(const Pool& pool, std::string_view meeting_id, std::string_view result_json);

// Marks the run cancelled whatever its status, brings the backup back as the result (when there
// is one) and clears the backup; gives the number of rows changed (0 or 1).
Result<std::uint64_t> cancel_summary_process(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
