/*
 * Keeps one row per meeting in `summary_processes` and moves it through a run.
 * create_or_reset_summary_process sets it to PENDING and copies the current result into the
 * backup; completion replaces the result and clears the backup, while failure or cancellation puts
 * the backup back. The functions that end a run, apart from cancel_summary_process, match PENDING
 * rows only, so whichever comes first decides the outcome. Writes to that table also bring the
 * kept meeting list figures up to date on the same connection.
 */
#include "database/repositories/summary.hpp"

#include <optional>
#include <string>

#include "database/error.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/transaction.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {
constexpr const char* kTarget = "app_lib::database::repositories::summary";
constexpr const char* kChunkTarget = "app_lib::database::repositories::transcript_chunk";
}  // namespace

// Every column is looked up by name, so the SELECT * statements below do not depend on column
// order. The first column that cannot be read fails the whole row.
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

// meeting_id is the conflict target of the upserts below, hence unique, so at most one row can
// match.
Result<std::optional<SummaryProcessRow>> get_summary_process(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT * FROM summary_processes WHERE meeting_id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<SummaryProcessRow>(SummaryProcessRow::read);
}

// Matches the meeting's row whatever its status, unlike mark_summary_cancelled. The count is 0
// when the meeting has no row.
Result<std::uint64_t> cancel_summary_process(const Pool& pool, std::string_view meeting_id) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // SQLite evaluates the right-hand sides against the old row, so `result` receives the backup
  // although the same statement clears it. With no backup, as in a first run, COALESCE keeps the
  // present result.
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
  keep_meeting_list_current(**connection);
  log::info(kTarget, "Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return changed;
}

Status create_or_reset_summary_process(const Pool& pool, std::string_view meeting_id) {
  log::info(kTarget, "Creating or resetting summary process for meeting_id: {}", meeting_id);
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // A first run inserts a row without result or backup. For a row holding result 'A', the update
  // leaves 'A' in `result` and copies it to `result_backup`, so the old summary can still be read
  // during the run and restored after it. created_at keeps the time of the first run, and end_time
  // still shows the previous one until this run ends.
  auto upsert = (*connection)->prepare(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, error) "
      "VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL) "
      "ON CONFLICT(meeting_id) DO UPDATE SET "
      "status = 'PENDING', updated_at = excluded.updated_at, start_time = excluded.start_time, "
      "result_backup = result, result_backup_timestamp = excluded.updated_at, result = result, error = NULL");
  if (!upsert) return upsert.error();
  upsert->bind(1, meeting_id).bind(2, now).bind(3, now).bind(4, now);
  auto changed = upsert->execute();
  if (!changed) return unknown_meeting_or(changed.error(), meeting_id);
  keep_meeting_list_current(**connection);
  log::info(kTarget, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return ok();
}

// Stores the whole text in one row per meeting; chunk_size and overlap are only recorded, not
// applied here. A second save replaces every value including created_at, which therefore tells the
// latest save, not the first.
Status save_transcript_chunks(const Pool& pool, std::string_view meeting_id, std::string_view text,
                              std::string_view model, std::string_view model_name, std::int32_t chunk_size,
                              std::int32_t overlap) {
  log::info(kChunkTarget, "Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto upsert = (*connection)->prepare(
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(meeting_id) DO UPDATE SET "
      "transcript_text = excluded.transcript_text, model = excluded.model, model_name = excluded.model_name, "
      "chunk_size = excluded.chunk_size, overlap = excluded.overlap, created_at = excluded.created_at");
  if (!upsert) return upsert.error();
  upsert->bind(1, meeting_id).bind(2, text).bind(3, model).bind(4, model_name).bind(5, chunk_size).bind(6, overlap)
      .bind(7, now);
  auto changed = upsert->execute();
  if (!changed) return unknown_meeting_or(changed.error(), meeting_id);
  return ok();
}

// The result, the title and the list figures are written in one transaction, and commit is reached
// only when both statements have succeeded, so a meeting is not renamed for a summary that was not
// stored.
Result<std::uint64_t> mark_summary_completed(const Pool& pool, std::string_view meeting_id,
                                             std::string_view result_json, std::uint64_t chunk_count,
                                             double processing_time, std::optional<std::string_view> title) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // The PENDING condition drops a late result: if the run was cancelled meanwhile, no row changes,
  // the restored summary stays and the caller gets 0.
  auto update = (*connection)->prepare(
      "UPDATE summary_processes "
      "SET status = 'completed', result = ?, updated_at = ?, end_time = ?, chunk_count = ?, processing_time = ?, "
      "error = NULL, result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ? AND status = 'PENDING'");
  if (!update) return update.error();
  // SQLite integers are signed 64-bit, hence the cast.
  update->bind(1, result_json).bind(2, now).bind(3, now).bind(4, static_cast<std::int64_t>(chunk_count))
      .bind(5, processing_time).bind(6, meeting_id);
  auto changed = update->execute();
  if (!changed) return changed;
  // The count is checked so that a run that is no longer pending cannot rename the meeting either.
  if (*changed > 0 && title) {
    // Only a title the program made gives way to the summary's heading.
    auto rename = (*connection)->prepare(
        "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ? AND title_by_person = 0");
    if (!rename) return rename.error();
    rename->bind(1, *title).bind(2, DateTimeUtc::now().to_plain()).bind(3, meeting_id);
    if (auto renamed = rename->execute(); !renamed) return renamed.error();
  }
  // Done before the commit so that the new summary and the figures derived from it become visible
  // together.
  keep_meeting_list_current(**connection);
  VL_TRY(transaction->commit());
  log::info(kTarget, "Summary completed and backup cleared for meeting_id: {}", meeting_id);
  return changed;
}

namespace {

// Ends the pending run of one meeting, or of every meeting, as failed with `error`; the result
// before the run comes back.
Result<std::uint64_t> fail_pending(const Pool& pool, std::optional<std::string_view> meeting_id, std::string_view error) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The fourth placeholder exists only when a meeting is given, so the text and the conditional
  // bind below must be changed together. Without it the statement ends every pending run with the
  // same error and times.
  auto update = (*connection)->prepare(
      std::string("UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, end_time = ?, "
                  "result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
                  "WHERE status = 'PENDING'") +
      (meeting_id ? " AND meeting_id = ?" : ""));
  if (!update) return update.error();
  update->bind(1, error).bind(2, now).bind(3, now);
  if (meeting_id) update->bind(4, *meeting_id);
  auto changed = update->execute();
  // One call is enough however many rows changed, since the refresh covers all meetings marked
  // stale.
  if (changed) keep_meeting_list_current(**connection);
  return changed;
}

}  // namespace

// A count of 0 means that nothing was pending, for instance because the run had already been
// cancelled; that status and its error text then stay.
Result<std::uint64_t> mark_summary_failed(const Pool& pool, std::string_view meeting_id, std::string_view error) {
  auto changed = fail_pending(pool, meeting_id, error);
  if (!changed) return changed;
  log::info(kTarget, "Summary generation failed and backup restored for meeting_id: {}", meeting_id);
  return changed;
}

// Ends all pending runs without asking whether one is still at work, so it has to be called while
// none is; a live run would find its row no longer PENDING and its result would be dropped.
Result<std::uint64_t> fail_interrupted_summaries(const Pool& pool, std::string_view error) {
  return fail_pending(pool, std::nullopt, error);
}

// Once cancel_summary_process has marked the row, this matches nothing, so the error text written
// there is kept and not replaced by `error`.
Result<std::uint64_t> mark_summary_cancelled(const Pool& pool, std::string_view meeting_id, std::string_view error) {
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare(
      "UPDATE summary_processes SET status = 'cancelled', updated_at = ?, end_time = ?, "
      "error = ?, result = COALESCE(result_backup, result), "
      "result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ? AND status = 'PENDING'");
  if (!update) return update.error();
  // The placeholders are numbered by their place in the text: `error` comes third here, after both
  // times, but first in fail_pending.
  update->bind(1, now).bind(2, now).bind(3, error).bind(4, meeting_id);
  auto changed = update->execute();
  if (!changed) return changed;
  keep_meeting_list_current(**connection);
  log::info(kTarget, "Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return changed;
}

// Runs the same query as get_summary_process; `transcript_chunks` is not read, and chunk_count
// comes from the process row itself.
Result<std::optional<SummaryProcessRow>> get_summary_with_chunks(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(
      "SELECT * FROM summary_processes WHERE meeting_id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<SummaryProcessRow>(SummaryProcessRow::read);
}

Result<bool> save_edited_summary(const Pool& pool, std::string_view meeting_id, std::string_view result_json) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // Immediate mode takes SQLite's write lock at the start, so no other writer can remove the
  // meeting between the check and the writes.
  auto tx = Transaction::begin(**connection, Transaction::Mode::immediate);
  if (!tx) return tx.error();
  auto exists = tx->connection().prepare("SELECT 1 FROM meetings WHERE id = ?");
  if (!exists) return exists.error();
  exists->bind(1, meeting_id);
  auto found = exists->step();
  if (!found) return found.error();
  // An unknown meeting is not an error: the caller gets false and nothing has been written.
  if (!*found) return false;
  // The SELECT stopped on its row and would otherwise stay open; resetting it ends the read before
  // the writes on the same connection.
  exists->reset();
  const std::string now = DateTimeUtc::now().to_rfc3339();
  // A meeting summarised before runs were recorded has no row yet: the edit creates it.
  auto upsert = tx->connection().prepare(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
      "VALUES (?, 'completed', ?, ?, ?) "
      "ON CONFLICT(meeting_id) DO UPDATE SET result = excluded.result, updated_at = excluded.updated_at");
  if (!upsert) return upsert.error();
  upsert->bind(1, meeting_id).bind(2, now).bind(3, now).bind(4, result_json);
  if (auto r = upsert->execute(); !r) return r.error();
  // The meeting gets the same `now` as the summary, so both rows show one time for the edit.
  auto touch = tx->connection().prepare("UPDATE meetings SET updated_at = ? WHERE id = ?");
  if (!touch) return touch.error();
  touch->bind(1, now).bind(2, meeting_id);
  if (auto r = touch->execute(); !r) return r.error();
  keep_meeting_list_current(tx->connection());
  VL_TRY(tx->commit());
  log::info("app_lib::summary::commands", "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

}  // namespace vl::database
