/*
 * Swaps a meeting's stored segments for a new list inside one transaction on one pooled
 * connection: delete, insert, refresh the meeting list, commit. The insert helper starts no
 * transaction of its own, so its caller must hold one if the rows are to stand or fall together.
 * An empty list is not a special case: the old rows go and none replace them.
 */
#include "database/repositories/transcript_replace.hpp"

#include "database/repositories/meeting_search.hpp"
#include "database/transaction.hpp"
#include "support/log.hpp"

namespace vl::database {

Status insert_transcript_rows(Connection& connection, std::string_view meeting_id,
                              std::span<const TranscriptSegment> segments) {
  for (const auto& segment : segments) {
    // The statement lives for one pass of the loop; its destructor resets it and clears its
    // bindings before the next segment.
    auto insert = connection.prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return fail("Failed to insert transcript: " + insert.error_text());
    // Bind results need no check here: the statement remembers the first failure and execute
    // returns it.
    insert->bind(1, segment.id)
        .bind(2, meeting_id)
        .bind(3, segment.text)
        .bind(4, segment.timestamp)
        .bind(5, segment.audio_start_time)
        .bind(6, segment.audio_end_time)
        .bind(7, segment.duration);
    if (auto inserted = insert->execute(); !inserted) return fail("Failed to insert transcript: " + inserted.error_text());
  }
  return ok();
}

Status replace_meeting_transcripts(const Pool& pool, std::string_view meeting_id,
                                   std::span<const TranscriptSegment> segments) {
  auto connection = pool.acquire();
  if (!connection) return fail("DB error: " + connection.error_text());
  // Declared after the connection, so it is destroyed first and a rollback still has its
  // connection.
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return fail("Failed to start transaction: " + transaction.error_text());

  auto remove = (*connection)->prepare("DELETE FROM transcripts WHERE meeting_id = ?");
  if (!remove) return fail("Failed to delete existing transcripts: " + remove.error_text());
  remove->bind(1, meeting_id);
  if (auto removed = remove->execute(); !removed)
    return fail("Failed to delete existing transcripts: " + removed.error_text());

  if (auto inserted = insert_transcript_rows(**connection, meeting_id, segments); !inserted) return inserted;
  // Called before the commit, so what it writes through this connection belongs to the same
  // transaction.
  keep_meeting_list_current(**connection);
  // Leaving without a commit (any return above) rolls the transaction back.
  if (auto committed = transaction->commit(); !committed)
    return fail("Failed to commit transaction: " + committed.error_text());
  log::info("app_lib::audio::retranscription", "Updated {} transcripts for meeting {} in transaction", segments.size(),
            meeting_id);
  return ok();
}

}  // namespace vl::database
