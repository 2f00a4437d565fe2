#pragma once
// A meeting's summary run (one row of `summary_processes`): reading it and cancelling it with the
// previous result restored.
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

// Marks the run cancelled whatever its status, brings the backup back as the result (when there
// is one) and clears the backup; gives the number of rows changed (0 or 1).
Result<std::uint64_t> cancel_summary_process(const Pool& pool, std::string_view meeting_id);

}  // namespace vl::database
