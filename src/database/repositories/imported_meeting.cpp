/*
 * Writes an imported meeting as a single unit: the meeting row, then its transcript rows, then the
 * meeting list upkeep, all on one connection inside one transaction. Each step that reports
 * failure returns before the commit, so nothing is kept from a partial import.
 */
#include "database/repositories/imported_meeting.hpp"

#include "database/repositories/transcript_replace.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/transaction.hpp"

namespace vl::database {

Status insert_imported_meeting(const Pool& pool, std::string_view meeting_id, std::string_view title,
                               std::string_view now, std::string_view folder_path,
                               std::span<const TranscriptSegment> segments, bool title_made) {
  auto connection = pool.acquire();
  if (!connection) return fail("DB error: " + connection.error_text());
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return fail("Failed to start transaction: " + transaction.error_text());
  auto meeting = (*connection)->prepare(
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, title_by_person) VALUES (?, ?, ?, ?, ?, ?)");
  if (!meeting) return fail("Failed to create meeting: " + meeting.error_text());
  // The flag is inverted on its way in: the column records whether a person chose the title, so a
  // title made by the program stores 0.
  meeting->bind(1, meeting_id).bind(2, title).bind(3, now).bind(4, now).bind(5, folder_path).bind(6, title_made ? 0 : 1);
  if (auto inserted = meeting->execute(); !inserted) return fail("Failed to create meeting: " + inserted.error_text());
  // This error is passed on without a prefix, unlike the others here.
  if (auto inserted = insert_transcript_rows(**connection, meeting_id, segments); !inserted) return inserted;
  // Runs before the commit, so that what it does on this connection belongs to the same
  // transaction as the new rows.
  keep_meeting_list_current(**connection);
  if (auto committed = transaction->commit(); !committed)
    return fail("Failed to commit transaction: " + committed.error_text());
  return ok();
}

}  // namespace vl::database
