#pragma once
// The statements of a summary run on `summary_processes` and `transcript_chunks`. The three
// endings change only a row that is still 'PENDING', so whichever ending comes first stays.
#include <cstdint>
#include <optional>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/summary.hpp"
#include "support/result.hpp"

namespace vl::summary {

// 'PENDING' with the previous result kept as the backup (a new row when there was none).
Status create_or_reset_summary_process(const database::Pool& pool, std::string_view meeting_id);
Status save_transcript_chunks(const database::Pool& pool, std::string_view meeting_id, std::string_view text,
                              std::string_view model, std::string_view model_name, std::int32_t chunk_size,
                              std::int32_t overlap);

// Each answers the number of rows changed (0 when the row had already ended or is gone).
Result<std::uint64_t> mark_summary_completed(const database::Pool& pool, std::string_view meeting_id,
                                             std::string_view result_json, std::uint64_t chunk_count,
                                             double processing_time);
Result<std::uint64_t> mark_summary_failed(const database::Pool& pool, std::string_view meeting_id,
                                          std::string_view error);
Result<std::uint64_t> mark_summary_cancelled(const database::Pool& pool, std::string_view meeting_id);

// The process row, counted only together with the meeting's transcript_chunks row.
Result<std::optional<database::SummaryProcessRow>> get_summary_with_chunks(const database::Pool& pool,
                                                                           std::string_view meeting_id);

// Stores an edited summary as the result (creating a 'completed' row when the meeting has none)
// and touches the meeting, in one transaction. False when no meeting has the id.
Result<bool> save_edited_summary(const database::Pool& pool, std::string_view meeting_id, std::string_view result_json);

}  // namespace vl::summary
