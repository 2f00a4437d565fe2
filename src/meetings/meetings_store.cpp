/*
 * Carries out the meeting changes that write to the database. Creating, deleting and renaming a
 * speaker each borrow one connection, open a transaction on it and commit as the last database
 * step, so their several statements take effect together. Correcting a segment's text is a single
 * statement and goes straight to the pool. Failures come back as error values, and creating and
 * deleting also log them.
 */
#include "meetings/meetings_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "meetings/meetings_sql.hpp"
#include "database/datetime.hpp"
#include "database/error.hpp"
#include "database/repositories/meeting.hpp"
#include "database/transaction.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

constexpr const char* kTranscriptTarget = "app_lib::database::repositories::transcript";
constexpr const char* kMeetingTarget = "app_lib::database::repositories::meeting";

constexpr const char* kInsertMeeting =
    "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertTranscript =
    "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
    "speaker, word_timings)\n"
    "                 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Ends a failed transaction: the rollback's own failure replaces the original error.
Error roll_back(database::Transaction& transaction, Error error) {
  // Callers return this result directly, so they hand on one error whichever step failed.
  if (auto undone = transaction.rollback(); !undone) return undone.error();
  return error;
}

// Binds the values to the placeholders in the order given, counting from 1, and returns the number
// of rows changed. It takes text only; statements with absent values are bound by hand.
Result<std::uint64_t> run(database::Connection& connection, std::string_view text,
                          std::initializer_list<std::string_view> binds) {
  auto statement = connection.prepare(text);
  if (!statement) return statement.error();
  int index = 1;
  for (auto value : binds) statement->bind(index++, value);
  return statement->execute();
}

}  // namespace

Result<std::string> create_meeting_with_transcripts(const database::Pool& pool, std::string_view title,
                                                    std::span<const database::TranscriptSegment> segments,
                                                    const std::optional<std::string>& folder_path) {
  const std::string meeting_id = "meeting-" + crypto::uuid_v4();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = database::Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // Taken once, so created_at and updated_at of a new meeting are exactly equal.
  const std::string now = database::DateTimeUtc::now().to_rfc3339();

  auto insert_meeting = (*connection)->prepare(kInsertMeeting);
  // Starts as a success with zero rows when the statement was prepared, else as the prepare error,
  // so that a failure to prepare and a failure to run meet in the one check below.
  Result<std::uint64_t> inserted = insert_meeting ? Result<std::uint64_t>(std::uint64_t{0}) : insert_meeting.error();
  if (insert_meeting) {
    insert_meeting->bind(1, meeting_id).bind(2, title).bind(3, now).bind(4, now).bind(5, folder_path);
    inserted = insert_meeting->execute();
  }
  if (!inserted) {
    log::error(kTranscriptTarget, "Failed to create meeting '{}': {}", title, inserted.error_text());
    return roll_back(*transaction, inserted.error());
  }
  log::info(kTranscriptTarget, "Successfully created meeting with id: {}", meeting_id);

  for (const auto& segment : segments) {
    auto insert = (*connection)->prepare(kInsertTranscript);
    Result<std::uint64_t> saved = insert ? Result<std::uint64_t>(std::uint64_t{0}) : insert.error();
    if (insert) {
      // Each row gets a fresh id; the id the segment came with is not stored, so saving the same
      // segments twice does not clash.
      insert->bind(1, "transcript-" + crypto::uuid_v4())
          .bind(2, meeting_id)
          .bind(3, segment.text)
          .bind(4, segment.timestamp)
          .bind(5, segment.audio_start_time)
          .bind(6, segment.audio_end_time)
          .bind(7, segment.duration)
          .bind(8, segment.speaker)
          .bind(9, segment.word_timings);
      saved = insert->execute();
    }
    if (!saved) {
      log::error(kTranscriptTarget, "Failed to save transcript segment for meeting {}: {}", meeting_id,
                 saved.error_text());
      // One bad segment undoes the meeting row and the segments before it; no half-saved meeting
      // remains.
      return roll_back(*transaction, saved.error());
    }
  }
  log::info(kTranscriptTarget, "Successfully saved {} transcript segments for meeting {}", segments.size(),
            meeting_id);
  VL_TRY(transaction->commit());
  return meeting_id;
}

Result<bool> delete_meeting(const database::Pool& pool, std::string_view meeting_id) {
  // The trimmed text serves only this check; the statements below use the id exactly as given.
  if (text::trim(meeting_id).empty()) return database::protocol_error("meeting_id cannot be empty");
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = database::Transaction::begin(**connection);
  if (!transaction) return transaction.error();

  // Gathers the steps so that the transaction is ended in one place: an error or false rolls back,
  // true commits. Inside it, returning early is enough and no step needs to end the transaction
  // itself.
  auto remove_all = [&]() -> Result<bool> {
    auto exists = (*connection)->prepare("SELECT 1 FROM meetings WHERE id = ?");
    if (!exists) return exists.error();
    exists->bind(1, meeting_id);
    auto found = exists->step();
    if (!found) return found.error();
    // Ends the read before the deletes start; a statement stopped on a row would otherwise stay
    // active while the transaction goes on.
    exists->reset();
    if (!*found) {
      log::error(kMeetingTarget, "Meeting {} not found for deletion", meeting_id);
      return false;
    }
    // Rows that refer to the meeting go first and the meeting itself last. A new table with a
    // meeting_id that should go with the meeting needs its own line here.
    for (const char* statement :
         {"DELETE FROM transcript_chunks WHERE meeting_id = ?", "DELETE FROM summary_processes WHERE meeting_id = ?",
          "DELETE FROM transcripts WHERE meeting_id = ?", "DELETE FROM action_items WHERE meeting_id = ?"}) {
      VL_TRY(run(**connection, statement, {meeting_id}));
    }
    auto removed = run(**connection, "DELETE FROM meetings WHERE id = ?", {meeting_id});
    if (!removed) return removed.error();
    return *removed > 0;
  };

  auto removed = remove_all();
  // The error of the failed step is the one reported here, and a failing rollback is ignored,
  // whereas roll_back lets the rollback's error win.
  if (!removed) {
    (void)transaction->rollback();
    log::error(kMeetingTarget, "Failed to delete meeting {}: {}", meeting_id, removed.error_text());
    return removed.error();
  }
  if (!*removed) {
    VL_TRY(transaction->rollback());
    return false;
  }
  VL_TRY(transaction->commit());
  log::info(kMeetingTarget, "Successfully deleted meeting {} and all associated data", meeting_id);
  return true;
}

Result<std::uint64_t> rename_speaker_in_meeting(const database::Pool& pool, std::string_view meeting_id,
                                                std::string_view old_label, std::string_view new_label) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = database::Transaction::begin(**connection);
  if (!transaction) return transaction.error();

  // The values follow the placeholders, not the parameters: new label, meeting, old label. The
  // match is exact, so letter case counts.
  auto relabelled = run(**connection, "UPDATE transcripts SET speaker = ? WHERE meeting_id = ? AND speaker = ?",
                        {new_label, meeting_id, old_label});
  if (!relabelled) return relabelled.error();

  std::optional<std::string> stored;
  {
    auto select = (*connection)->prepare("SELECT confirmed_speakers FROM meetings WHERE id = ?");
    if (!select) return select.error();
    select->bind(1, meeting_id);
    // The outer optional says whether the meeting has a row, the inner one whether the column
    // holds a value; `stored` stays empty in both cases of absence.
    auto row = select->fetch_optional<std::optional<std::string>>(
        [](const database::Row& r) { return r.get<std::optional<std::string>>("confirmed_speakers"); });
    if (!row) return row.error();
    if (*row) stored = std::move(**row);
  }

  std::vector<std::string> confirmed = database::parse_participants(stored);
  // Removing both labels before adding the new one keeps it from appearing twice: renaming
  // "Speaker 1" to "Speaker 2" in a list of both leaves one "Speaker 2", now at the end.
  std::erase_if(confirmed, [&](const std::string& label) { return label == old_label || label == new_label; });
  // These two labels are not recorded as confirmed, so renaming to either just takes the old label
  // off the list.
  if (new_label != "You" && new_label != "Remote") confirmed.emplace_back(new_label);
  std::optional<std::string> value;
  // An empty list is stored as an absent value, not as the text "[]".
  if (!confirmed.empty()) value = json::dump_compact(nlohmann::json(confirmed));

  auto update = (*connection)->prepare("UPDATE meetings SET confirmed_speakers = ? WHERE id = ?");
  if (!update) return update.error();
  update->bind(1, value).bind(2, meeting_id);
  VL_TRY(update->execute());
  VL_TRY(transaction->commit());
  log::info(kMeetingTarget, "Renamed speaker in meeting {}: {} rows", meeting_id, *relabelled);
  // Counts transcript rows only. Zero is a normal answer when no segment has the old label, and
  // the confirmed list is updated even then.
  return *relabelled;
}

// Success means the statement ran; the number of changed rows is not passed on, so an id that
// matches no segment also gives ok.
Status update_transcript_text(const database::Pool& pool, std::string_view transcript_id, std::string_view text) {
  auto changed = sql::execute(pool, "UPDATE transcripts SET transcript = ? WHERE id = ?",
                              [&](database::Statement& s) { s.bind(1, text).bind(2, transcript_id); });
  if (!changed) return changed.error();
  return ok();
}

}  // namespace vl::api
