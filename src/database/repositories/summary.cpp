#include "database/repositories/summary.hpp"

#include "support/log.hpp"

namespace vl::database {
namespace {
constexpr const char* kTarget = "app_lib::database::repositories::summary";
}  // namespace

Result<SummaryProcessRow> SummaryProcessRow::read(const Row& row) {
  SummaryProcessRow out;
  VL_TRY(read_into(row, "meeting_id", out.meeting_id));
  VL_TRY(read_into(row, "status", out.status));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "updated_at", out.updated_at));
  VL_TRY(read_into(row, "error", out.error));
  VL_TRY(read_into(row, "result", out.result));
  VL_TRY(read_into(row, "start_time", out.start_time));
  VL_TRY(read_into(row, "end_time", out.end_time));
  VL_TRY(read_into(row, "chunk_count", out.chunk_count));
  VL_TRY(read_into(row, "processing_time", out.processing_time));
  VL_TRY(read_into(row, "metadata", out.metadata));
  VL_TRY(read_into(row, "result_backup", out.result_backup));
  VL_TRY(read_into(row, "result_backup_timestamp", out.result_backup_timestamp));
  return out;
}

Result<std::optional<SummaryProcessRow>> get_summary_process(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT * FROM summary_processes WHERE meeting_id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<SummaryProcessRow>(SummaryProcessRow::read);
}

Result<std::uint64_t> cancel_summary_process(const Pool& pool, std::string_view meeting_id) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare(
      "UPDATE summary_processes "
      "SET "
      "status = 'cancelled', "
      "updated_at = ?, "
      "end_time = ?, "
      "error = 'Generation was cancelled by user', "
      "result = COALESCE(result_backup, result), "
      "result_backup = NULL, "
      "result_backup_timestamp = NULL "
      "WHERE meeting_id = ?");
  if (!update) return update.error();
  update->bind(1, now).bind(2, now).bind(3, meeting_id);
  auto changed = update->execute();
  if (!changed) return changed.error();
  log::info(kTarget, "Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return changed;
}

}  // namespace vl::database
