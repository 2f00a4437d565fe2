/*
 * Reads, updates and deletes meeting rows, along with the transcript rows and folder records that
 * hang on them. Simple reads and single-column updates take a connection from the pool and run one
 * statement. Work that must agree across several statements runs in a transaction: loading a
 * meeting with its transcripts, setting a title, renaming a speaker and deleting a meeting. Some
 * entry points refuse a blank id with an error, while the others just match no row.
 */
#include "database/repositories/meeting.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/error.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/transaction.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

constexpr const char* kTarget = "app_lib::database::repositories::meeting";

// `MeetingRow::read` takes these columns by name, so a column dropped here either fails the read
// or, for the two it treats as optional, silently leaves the field at its default.
constexpr const char* kMeetingSelect =
    "SELECT id, title, created_at, updated_at, folder_path, participants, recording_started_at FROM meetings WHERE id = ?";

Status check_id(std::string_view meeting_id) {
  if (text::trim(meeting_id).empty()) return protocol_error("meeting_id cannot be empty");
  return ok();
}

// Works on the caller's connection, so the same query serves both a lone lookup and a read inside
// a transaction.
Result<std::optional<MeetingRow>> select_meeting(Connection& connection, std::string_view meeting_id) {
  auto select = connection.prepare(kMeetingSelect);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_optional<MeetingRow>(MeetingRow::read);
}

// `statement` is one of the fixed column updates below: value, updated_at, id.
Result<std::uint64_t> set_column_now(const Pool& pool, const char* statement, std::string_view meeting_id,
                                     const std::optional<std::string>& value) {
  // `updated_at` moves with every column set through this helper, even when the new value equals
  // the old one.
  const std::string now = DateTimeUtc::now().to_rfc3339();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto update = (*connection)->prepare(statement);
  if (!update) return update.error();
  update->bind(1, value).bind(2, now).bind(3, meeting_id);
  // The count is zero when no meeting has this id; that is not an error here, and the caller has
  // to check for it.
  return update->execute();
}

// For statements whose only placeholder is the meeting id. `delete_meeting` uses the returned row
// count to tell whether the meeting itself went.
Result<std::uint64_t> run(Connection& connection, const char* statement, std::string_view meeting_id) {
  auto prepared = connection.prepare(statement);
  if (!prepared) return prepared.error();
  prepared->bind(1, meeting_id);
  return prepared->execute();
}

}  // namespace

Result<MeetingRow> MeetingRow::read(const Row& row) {
  MeetingRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "title", out.title));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "updated_at", out.updated_at));
  VL_TRY(read_into(row, "folder_path", out.folder_path));
  // These two columns are read only if the query selected them, so a narrower query can use the
  // same reader. The columns above are required, and their absence is an error.
  if (row.has_column("participants")) VL_TRY(read_into(row, "participants", out.participants));
  if (row.has_column("recording_started_at")) VL_TRY(read_into(row, "recording_started_at", out.started_at));
  return out;
}

Result<MeetingListItem> MeetingListItem::read(const Row& row) {
  MeetingListItem out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "title", out.title));
  VL_TRY(read_into(row, "created_at", out.created_at));
  VL_TRY(read_into(row, "duration_seconds", out.duration_seconds));
  VL_TRY(read_into(row, "speaker_count", out.speaker_count));
  VL_TRY(read_into(row, "has_summary", out.has_summary));
  VL_TRY(read_into(row, "calendar_event_key", out.calendar_event_key));
  VL_TRY(read_into(row, "meeting_link", out.meeting_link));
  // From here on a column may be left out by the query, and its field then keeps the default from
  // the struct. The columns above must be in each query that uses this reader.
  if (row.has_column("has_transcript")) VL_TRY(read_into(row, "has_transcript", out.has_transcript));
  if (row.has_column("first_transcript")) VL_TRY(read_into(row, "first_transcript", out.first_transcript));
  if (row.has_column("summary_markdown")) VL_TRY(read_into(row, "summary_markdown", out.summary_markdown));
  if (row.has_column("recording_started_at")) VL_TRY(read_into(row, "recording_started_at", out.started_at));
  if (row.has_column("audio_seconds")) VL_TRY(read_into(row, "audio_seconds", out.audio_seconds));
  return out;
}

// Text that cannot be decoded gives an empty list rather than an error, so a damaged list does not
// stop a meeting from loading. Names are trimmed and blank ones dropped: `["A ", "", "B"]` gives
// "A" and "B". Duplicates stay. `rename_speaker_in_meeting` uses it for the confirmed speakers as
// well, which are stored in the same form.
std::vector<std::string> parse_participants(const std::optional<std::string>& stored) {
  std::vector<std::string> names;
  if (!stored) return names;
  auto parsed = json::decode_text<std::vector<std::string>>(*stored);
  if (!parsed) return names;
  for (const auto& name : *parsed) {
    auto trimmed = text::trim(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

Result<std::optional<MeetingRow>> get_meeting_by_id(const Pool& pool, std::string_view meeting_id) {
  VL_TRY(check_id(meeting_id));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  return select_meeting(**connection, meeting_id);
}

// Unlike `get_meeting_by_id`, this does not refuse a blank id; it runs the query and gives none
// when no row matches.
Result<std::optional<MeetingRow>> find_meeting_by_id(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  return select_meeting(**connection, meeting_id);
}

Result<std::optional<MeetingEventLink>> find_meeting_event_link(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT calendar_event_key, participants FROM meetings WHERE id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  // An outer none means there is no such meeting. A meeting that exists gives a value even if both
  // columns are NULL, as long as the fields can hold that.
  return select->fetch_optional<MeetingEventLink>([](const Row& row) -> Result<MeetingEventLink> {
    MeetingEventLink out;
    VL_TRY(read_into(row, "calendar_event_key", out.event_key));
    VL_TRY(read_into(row, "participants", out.participants));
    return out;
  });
}

Result<std::vector<std::string>> meeting_folders(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // Meetings can share a folder, so `DISTINCT` gives each path once. `meeting_folder_rows` keeps
  // one entry per meeting instead, because it pairs the path with the id.
  auto select = (*connection)->prepare(
      "SELECT DISTINCT folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''");
  if (!select) return select.error();
  return select->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("folder_path"); });
}

Result<std::vector<MeetingFolder>> meeting_folder_rows(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT id, folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''");
  if (!select) return select.error();
  return select->fetch_all<MeetingFolder>([](const Row& row) -> Result<MeetingFolder> {
    auto id = row.get<std::string>("id");
    if (!id) return id.error();
    auto folder = row.get<std::string>("folder_path");
    if (!folder) return folder.error();
    return MeetingFolder{std::move(*id), std::move(*folder)};
  });
}

// `delete_meeting` adds to this table, so it can hold paths that no row in `meetings` names any
// more.
Result<std::vector<std::string>> deleted_meeting_folders(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT folder_path FROM deleted_meeting_folders");
  if (!select) return select.error();
  return select->fetch_all<std::string>([](const Row& row) { return row.get<std::string>("folder_path"); });
}

Result<MeetingDetails> get_meeting_with_transcripts(const Pool& pool, std::string_view meeting_id) {
  VL_TRY(check_id(meeting_id));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The transaction makes both selects see the same state of the database, so a change made
  // between them cannot pair a meeting with the transcripts of another moment. The deferred mode
  // suits this, as SQLite then takes no write lock for reads alone.
  auto transaction = Transaction::begin(**connection, Transaction::Mode::deferred);
  if (!transaction) return transaction.error();

  auto meeting = select_meeting(**connection, meeting_id);
  if (!meeting) return meeting.error();
  if (!*meeting) {
    VL_TRY(transaction->rollback());
    // A meeting that is not there is an error here, whereas the two lookups above return none for
    // it.
    return row_not_found();
  }

  // Built once, on the first call, and shared by later ones; the order clause is a constant, so
  // the text never varies.
  static const std::string transcripts_sql =
      fmt::format("SELECT * FROM transcripts WHERE meeting_id = ? {}", kTranscriptOrder);
  auto select = (*connection)->prepare(transcripts_sql);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  auto rows = select->fetch_all<TranscriptRow>(TranscriptRow::read);
  if (!rows) return rows.error();
  // The rows are already in memory, so the transaction can end before the result is put together.
  VL_TRY(transaction->commit());

  const MeetingRow& found = **meeting;
  MeetingDetails details;
  details.id = found.id;
  details.title = found.title;
  details.created_at = found.created_at.to_rfc3339();
  details.updated_at = found.updated_at.to_rfc3339();
  details.participants = parse_participants(found.participants);
  details.transcripts.reserve(rows->size());
  for (auto& row : *rows) {
    // The values are given by position, so their order must follow the members of
    // `TranscriptSegment`. The strings are moved out of `rows`, which is not used again after this
    // loop; the last member is left empty.
    details.transcripts.push_back(TranscriptSegment{std::move(row.id), std::move(row.transcript),
                                                    std::move(row.timestamp), row.audio_start_time,
                                                    row.audio_end_time, row.duration, std::move(row.speaker),
                                                    std::nullopt});
  }
  return details;
}

Result<bool> update_meeting_title(const Pool& pool, std::string_view meeting_id, std::string_view title) {
  VL_TRY(check_id(meeting_id));
  // The time is written in the plain form here, while `set_column_now` writes RFC 3339, so
  // whatever reads `updated_at` has to accept both.
  const std::string now = DateTimeUtc::now().to_plain();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // A title set here is the person's own: a summary's heading no longer replaces it.
  auto update = (*connection)->prepare("UPDATE meetings SET title = ?, updated_at = ?, title_by_person = 1 WHERE id = ?");
  if (!update) return update.error();
  update->bind(1, title).bind(2, now).bind(3, meeting_id);
  auto changed = update->execute();
  if (!changed) return changed.error();
  // SQLite counts a matched row even if its values stay the same. Zero therefore means that no
  // meeting has this id, and setting the current title again still returns true.
  if (*changed == 0) {
    VL_TRY(transaction->rollback());
    return false;
  }
  VL_TRY(transaction->commit());
  return true;
}

// A placeholder cannot stand for a column name, so this setter and the two after it each pass
// their own fixed statement. None of them checks for a blank id; the count of zero tells the
// caller that nothing matched.
Result<std::uint64_t> set_meeting_calendar_event_key(const Pool& pool, std::string_view meeting_id,
                                                     const std::optional<std::string>& event_key) {
  return set_column_now(pool, "UPDATE meetings SET calendar_event_key = ?, updated_at = ? WHERE id = ?", meeting_id,
                        event_key);
}

Result<std::uint64_t> set_meeting_link(const Pool& pool, std::string_view meeting_id,
                                       const std::optional<std::string>& meeting_link) {
  return set_column_now(pool, "UPDATE meetings SET meeting_link = ?, updated_at = ? WHERE id = ?", meeting_id,
                        meeting_link);
}

Result<std::uint64_t> set_meeting_participants(const Pool& pool, std::string_view meeting_id,
                                               const std::optional<std::string>& participants) {
  return set_column_now(pool, "UPDATE meetings SET participants = ?, updated_at = ? WHERE id = ?", meeting_id,
                        participants);
}

Result<std::uint64_t> rename_speaker_in_meeting(const Pool& pool, std::string_view meeting_id,
                                                std::string_view old_label, std::string_view new_label) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();

  std::optional<std::string> stored;
  {
    // The inner block ends the select's lifetime before the updates begin, and only the copied
    // text leaves it.
    auto select = (*connection)->prepare("SELECT confirmed_speakers FROM meetings WHERE id = ?");
    if (!select) return select.error();
    select->bind(1, meeting_id);
    // The two optionals mean different things: the outer is empty when there is no such meeting,
    // the inner when the meeting exists but its column is NULL.
    auto row = select->fetch_optional<std::optional<std::string>>(
        [](const Row& r) { return r.get<std::optional<std::string>>("confirmed_speakers"); });
    if (!row) return row.error();
    if (!*row) return no_meeting_with_id(meeting_id);
    stored = std::move(**row);
  }

  // The label must match exactly, and rows with a NULL speaker are left alone because NULL equals
  // nothing in SQL. No matching row is not an error: the confirmed list below is still updated and
  // the count returned is zero.
  auto relabel = (*connection)->prepare("UPDATE transcripts SET speaker = ? WHERE meeting_id = ? AND speaker = ?");
  if (!relabel) return relabel.error();
  relabel->bind(1, new_label).bind(2, meeting_id).bind(3, old_label);
  auto relabelled = relabel->execute();
  if (!relabelled) return relabelled.error();

  std::vector<std::string> confirmed = parse_participants(stored);
  // Both labels are removed before the new one is added, so it appears once, at the end. With
  // "Speaker 1" and "B" confirmed, renaming "Speaker 1" to "B" leaves just "B" instead of two
  // entries.
  std::erase_if(confirmed, [&](const std::string& label) { return label == old_label || label == new_label; });
  // These two labels are not added to the confirmed list. Renaming the only confirmed speaker to
  // "You" therefore leaves the list empty.
  if (new_label != "You" && new_label != "Remote") confirmed.emplace_back(new_label);
  // An empty list is passed on as an absent value, not as the text "[]".
  std::optional<std::string> value;
  if (!confirmed.empty()) value = json::dump_compact(nlohmann::json(confirmed));

  auto update = (*connection)->prepare("UPDATE meetings SET confirmed_speakers = ? WHERE id = ?");
  if (!update) return update.error();
  update->bind(1, value).bind(2, meeting_id);
  VL_TRY(update->execute());
  // Done before the commit, after both updates, so that it works on the new labels within the same
  // transaction.
  keep_meeting_list_current(**connection);
  VL_TRY(transaction->commit());
  log::info(kTarget, "Renamed speaker in meeting {}: {} rows", meeting_id, *relabelled);
  return *relabelled;
}

Result<bool> delete_meeting(const Pool& pool, std::string_view meeting_id) {
  VL_TRY(check_id(meeting_id));
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();

  // The steps are gathered in a lambda with three outcomes: an error, false for a meeting that is
  // not there, and true once its row is gone. The code after it ends the transaction to suit each
  // one.
  auto remove_all = [&]() -> Result<bool> {
    auto exists = (*connection)->prepare("SELECT 1 FROM meetings WHERE id = ?");
    if (!exists) return exists.error();
    exists->bind(1, meeting_id);
    auto found = exists->step();
    if (!found) return found.error();
    // The step stopped on the found row, which leaves the select active. The reset ends it, so it
    // does not hold a read open while the rows are deleted below.
    exists->reset();
    if (!*found) {
      log::error(kTarget, "Meeting {} not found for deletion", meeting_id);
      return false;
    }
    // The recording stays in its folder; the folder is remembered so that it is never offered
    // again as a recording that is not in the library.
    auto remember = (*connection)->prepare(
        "INSERT OR REPLACE INTO deleted_meeting_folders (folder_path, deleted_at) SELECT folder_path, ? FROM "
        "meetings WHERE id = ? AND folder_path IS NOT NULL AND folder_path != ''");
    if (!remember) return remember.error();
    // The time is the first placeholder because it stands in the select list, ahead of the id in
    // the condition. This must run while the meeting row still exists, since the path is taken
    // from it. A folder remembered before gets the new time through the replace.
    remember->bind(1, DateTimeUtc::now().to_rfc3339()).bind(2, meeting_id);
    VL_TRY(remember->execute());
    // Its folder is no longer the program's to open: a later save naming it makes it no root.
    auto forget = (*connection)->prepare(
        "DELETE FROM made_meeting_folders WHERE folder_path IN (SELECT folder_path FROM meetings WHERE id = ?)");
    if (!forget) return forget.error();
    // This also finds the path through the meeting row, so it too has to come before that row is
    // deleted.
    forget->bind(1, meeting_id);
    VL_TRY(forget->execute());
    // Rows that refer to the meeting go first and the meeting last, so at no step does one of them
    // point to a meeting that is gone. A new table keyed by `meeting_id` needs its own statement
    // in this list.
    for (const char* statement :
         {"DELETE FROM transcript_chunks WHERE meeting_id = ?", "DELETE FROM summary_processes WHERE meeting_id = ?",
          "DELETE FROM transcripts WHERE meeting_id = ?", "DELETE FROM action_items WHERE meeting_id = ?"}) {
      VL_TRY(run(**connection, statement, meeting_id));
    }
    auto removed = run(**connection, "DELETE FROM meetings WHERE id = ?", meeting_id);
    if (!removed) return removed.error();
    return *removed > 0;
  };

  auto removed = remove_all();
  // The first error is the one logged and returned; the result of the rollback is dropped so that
  // it cannot hide the cause.
  if (!removed) {
    (void)transaction->rollback();
    log::error(kTarget, "Failed to delete meeting {}: {}", meeting_id, removed.error_text());
    return removed.error();
  }
  // Nothing was deleted, so the rollback only closes the transaction. The caller gets false, not
  // an error.
  if (!*removed) {
    VL_TRY(transaction->rollback());
    return false;
  }
  VL_TRY(transaction->commit());
  // Logged only after the commit has succeeded, so the line in the log means that the deletion is
  // stored.
  log::info(kTarget, "Successfully deleted meeting {} and all associated data", meeting_id);
  return true;
}

}  // namespace vl::database
