/*
 * Stores meetings with their transcript lines, and reads, counts, edits and excerpts those lines.
 * New meetings, with or without a folder, go through insert_meeting, which works inside a
 * transaction its caller has begun and ends that transaction itself. Code that changes lines calls
 * keep_meeting_list_current on the same connection once its writes have succeeded, and before the
 * commit where there is a transaction. Both listing queries share one sort order and one row
 * reader.
 */
#include "database/repositories/transcript.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "database/datetime.hpp"
#include "database/error.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/transaction.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

constexpr const char* kTarget = "app_lib::database::repositories::transcript";

nlohmann::ordered_json number_or_null(double value) {
  // A number that is not finite has no JSON form, so it is written as null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Carries a byte position of the lower-case form of `text` to the start of the character of
// `text` it came from.
std::size_t position_in_original(std::string_view text, std::size_t lowered_position) {
  // Lowers one character at a time and adds up the lowered lengths until they pass the wanted
  // position. If a first character of 2 bytes lowers to 3, position 3 skips it (0 + 3 is not above
  // 3) and gives offset 2, the start of the second character. A position inside the 3 lowered
  // bytes gives 0.
  std::size_t lowered = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto decoded = text::decode_at(text, offset);
    std::size_t grown = text::to_lower(text.substr(offset, decoded.length)).size();
    if (lowered + grown > lowered_position) return offset;
    lowered += grown;
    offset += decoded.length;
  }
  // A position at or past the end of the lowered text maps to the end of the original.
  return text.size();
}

// Ends a failed transaction: the rollback's own failure replaces the original error.
Error roll_back(Transaction& transaction, Error error) {
  if (auto undone = transaction.rollback(); !undone) return undone.error();
  return error;
}

}  // namespace

// Looks columns up by name, so a query passed through here must select all eleven; the first one
// that cannot be read ends the call with its error. `word_timings` is not among them.
Result<TranscriptRow> TranscriptRow::read(const Row& row) {
  TranscriptRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "meeting_id", out.meeting_id));
  VL_TRY(read_into(row, "transcript", out.transcript));
  VL_TRY(read_into(row, "timestamp", out.timestamp));
  VL_TRY(read_into(row, "summary", out.summary));
  VL_TRY(read_into(row, "action_items", out.action_items));
  VL_TRY(read_into(row, "key_points", out.key_points));
  VL_TRY(read_into(row, "audio_start_time", out.audio_start_time));
  VL_TRY(read_into(row, "audio_end_time", out.audio_end_time));
  VL_TRY(read_into(row, "duration", out.duration));
  VL_TRY(read_into(row, "speaker", out.speaker));
  return out;
}

// An absent optional field leaves its key out altogether, while a time or duration that is present
// but not finite keeps its key with null.
nlohmann::ordered_json to_json(const TranscriptSegment& segment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = segment.id;
  out["text"] = segment.text;
  out["timestamp"] = segment.timestamp;
  if (segment.audio_start_time) out["audio_start_time"] = number_or_null(*segment.audio_start_time);
  if (segment.audio_end_time) out["audio_end_time"] = number_or_null(*segment.audio_end_time);
  if (segment.duration) out["duration"] = number_or_null(*segment.duration);
  if (segment.speaker) out["speaker"] = *segment.speaker;
  if (segment.word_timings) out["word_timings"] = *segment.word_timings;
  return out;
}

namespace {

Result<std::optional<std::string>> select_meeting_by_folder(Connection& connection, std::string_view folder_path) {
  // Several meetings may share a folder: the earliest created wins, and rowid settles equal dates
  // so the answer stays the same between calls.
  auto select = connection.prepare("SELECT id FROM meetings WHERE folder_path = ? ORDER BY created_at, rowid LIMIT 1");
  if (!select) return select.error();
  select->bind(1, folder_path);
  return select->fetch_optional<std::string>([](const Row& row) { return row.get<std::string>("id"); });
}

// The nine values of a new transcripts row (a new id, the meeting, the segment's fields), in
// column order from the first parameter.
Statement& bind_segment_row(Statement& insert, std::string_view meeting_id, const TranscriptSegment& segment) {
  // The segment's own id is not stored; the row gets a fresh one. The statement is returned so
  // that add_meeting_transcript can go on to bind its tenth parameter.
  return insert.bind(1, "transcript-" + crypto::uuid_v4())
      .bind(2, meeting_id)
      .bind(3, segment.text)
      .bind(4, segment.timestamp)
      .bind(5, segment.audio_start_time)
      .bind(6, segment.audio_end_time)
      .bind(7, segment.duration)
      .bind(8, segment.speaker)
      .bind(9, segment.word_timings);
}

// A recording's title as the recorder makes one when none is given: "Meeting, Dec 19 at 10:33".
bool recorder_made_title(std::string_view title) {
  // Each step cuts what it matched off the front of `title`, so the order of the steps is the
  // pattern. After the lead, "Dec 19 at 10:33" loses "Dec ", "19", " at ", "10", ":" and "33", and
  // passes because nothing is left.
  constexpr std::string_view lead = "Meeting, ";
  if (!title.starts_with(lead)) return false;
  title.remove_prefix(lead.size());
  // Takes at most `most` digits and leaves the rest for the next step: with "123" a call of
  // digits(1, 2) takes "12", and the following word(" at ") fails on "3".
  auto digits = [&title](std::size_t least, std::size_t most) {
    std::size_t n = 0;
    while (n < title.size() && n < most && title[n] >= '0' && title[n] <= '9') ++n;
    title.remove_prefix(n);
    return n >= least;
  };
  auto word = [&title](std::string_view w) {
    if (!title.starts_with(w)) return false;
    title.remove_prefix(w.size());
    return true;
  };
  // The size test comes first so that title[0] and title[3] exist. Just the capital letter and the
  // space after three characters are checked, not the month's name.
  if (title.size() < 4 || title[0] < 'A' || title[0] > 'Z' || title[3] != ' ') return false;
  title.remove_prefix(4);
  return digits(1, 2) && word(" at ") && digits(1, 2) && word(":") && digits(2, 2) && title.empty();
}

// The inserts of a new meeting and its segments inside `transaction`, then the commit.
Result<std::string> insert_meeting(Connection& connection, Transaction& transaction, std::string_view title,
                                   std::span<const TranscriptSegment> segments,
                                   const std::optional<std::string>& folder_path,
                                   const std::optional<DateTimeUtc>& created_at = std::nullopt) {
  const std::string meeting_id = "meeting-" + crypto::uuid_v4();
  const std::string now = DateTimeUtc::now().to_rfc3339();
  // A caller's date applies to created_at alone; updated_at is the present time either way.
  const std::string created = created_at ? created_at->to_rfc3339() : now;

  auto insert_row = connection.prepare(
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, title_by_person) VALUES (?, ?, ?, ?, ?, ?)");
  // Holds either a zero count or the prepare error, so the single check below covers a failed
  // prepare and a failed execute alike.
  Result<std::uint64_t> inserted = insert_row ? Result<std::uint64_t>(std::uint64_t{0}) : insert_row.error();
  if (insert_row) {
    // title_by_person becomes 0 for a title in the recorder's form and 1 for any other.
    insert_row->bind(1, meeting_id).bind(2, title).bind(3, created).bind(4, now).bind(5, folder_path)
        .bind(6, recorder_made_title(title) ? 0 : 1);
    inserted = insert_row->execute();
  }
  if (!inserted) {
    log::error(kTarget, "Failed to create meeting '{}': {}", title, inserted.error_text());
    return roll_back(transaction, inserted.error());
  }
  log::info(kTarget, "Successfully created meeting with id: {}", meeting_id);

  // One segment that cannot be saved rolls back the meeting and the segments before it, so a
  // meeting is never left with part of its transcript. An empty span still creates the meeting.
  for (const auto& segment : segments) {
    auto insert = connection.prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
        "speaker, word_timings)\n"
        "                 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Result<std::uint64_t> saved = insert ? Result<std::uint64_t>(std::uint64_t{0}) : insert.error();
    if (insert) {
      bind_segment_row(*insert, meeting_id, segment);
      saved = insert->execute();
    }
    if (!saved) {
      log::error(kTarget, "Failed to save transcript segment for meeting {}: {}", meeting_id, saved.error_text());
      return roll_back(transaction, saved.error());
    }
  }
  log::info(kTarget, "Successfully saved {} transcript segments for meeting {}", segments.size(), meeting_id);
  // Must come before the commit, so that whatever it writes on this connection belongs to the same
  // transaction as the new rows.
  keep_meeting_list_current(connection);
  VL_TRY(transaction.commit());
  return meeting_id;
}

}  // namespace

Result<std::string> create_meeting_with_transcripts(const Pool& pool, std::string_view title,
                                                    std::span<const TranscriptSegment> segments,
                                                    const std::optional<std::string>& folder_path) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // insert_meeting commits or rolls back, so the transaction must not be used after this call.
  return insert_meeting(**connection, *transaction, title, segments, folder_path);
}

Result<bool> add_meeting_transcript(const Pool& pool, std::string_view meeting_id, const TranscriptSegment& segment) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  // The check for the meeting and the insert are one statement: for an unknown id the SELECT
  // yields no row and the count is 0, with no separate lookup needed.
  auto insert = (*connection)->prepare(
      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
      "speaker, word_timings)\n"
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM meetings WHERE id = ?)");
  if (!insert) return roll_back(*transaction, insert.error());
  bind_segment_row(*insert, meeting_id, segment).bind(10, meeting_id);
  auto inserted = insert->execute();
  if (!inserted) return roll_back(*transaction, inserted.error());
  // An unknown meeting is answered with false, not with an error.
  if (*inserted == 0) {
    if (auto undone = transaction->rollback(); !undone) return undone.error();
    return false;
  }
  keep_meeting_list_current(**connection);
  VL_TRY(transaction->commit());
  return true;
}

Result<std::optional<std::string>> find_meeting_by_folder(const Pool& pool, std::string_view folder_path) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  return select_meeting_by_folder(**connection, folder_path);
}

Result<FolderMeeting> create_meeting_for_folder(const Pool& pool, std::string_view title,
                                                std::span<const TranscriptSegment> segments,
                                                std::string_view folder_path,
                                                const std::optional<DateTimeUtc>& created_at) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // Immediate mode takes SQLite's write lock before the lookup. With a deferred start, two callers
  // could both find no meeting for the folder and each go on to create one.
  auto transaction = Transaction::begin(**connection, Transaction::Mode::immediate);
  if (!transaction) return transaction.error();
  auto existing = select_meeting_by_folder(**connection, folder_path);
  if (!existing) return roll_back(*transaction, existing.error());
  if (*existing) {
    // Nothing has been written yet, so the rollback merely ends the transaction. The false in the
    // answer tells the caller that the meeting was already there and that `title` and `segments`
    // were not stored.
    VL_TRY(transaction->rollback());
    log::info(kTarget, "Meeting {} already holds the recording in {}", **existing, folder_path);
    return FolderMeeting{**existing, false};
  }
  auto created = insert_meeting(**connection, *transaction, title, segments, std::string(folder_path), created_at);
  // No roll_back here: insert_meeting has already done it when one of its inserts failed.
  if (!created) return created.error();
  return FolderMeeting{std::move(created).value(), true};
}

Result<std::vector<TranscriptRow>> get_transcripts_by_meeting(const Pool& pool, std::string_view meeting_id) {
  // Built once, on the first call, and reused afterwards.
  static const std::string sql = fmt::format(
      "SELECT id, meeting_id, transcript, timestamp, summary, action_items, key_points, "
      "audio_start_time, audio_end_time, duration, speaker "
      "FROM transcripts WHERE meeting_id = ? {}",
      kTranscriptOrder);
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(sql);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  return select->fetch_all<TranscriptRow>(TranscriptRow::read);
}

Result<std::int64_t> count_transcripts(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  // SQLite names the column of an expression without an alias after its text, so this name must
  // match the SELECT exactly.
  auto total = select->fetch_optional<std::int64_t>([](const Row& row) { return row.get<std::int64_t>("COUNT(*)"); });
  if (!total) return total.error();
  return total->value_or(0);
}

Result<std::vector<TranscriptRow>> get_transcripts_page(const Pool& pool, std::string_view meeting_id,
                                                        std::int64_t limit, std::int64_t offset) {
  static const std::string sql =
      fmt::format("SELECT * FROM transcripts WHERE meeting_id = ? {} LIMIT ? OFFSET ?", kTranscriptOrder);
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(sql);
  if (!select) return select.error();
  select->bind(1, meeting_id).bind(2, limit).bind(3, offset);
  return select->fetch_all<TranscriptRow>(TranscriptRow::read);
}

Status update_transcript_text(const Pool& pool, std::string_view transcript_id, std::string_view text) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // A line whose meeting is gone is no line of the library: its edit would be lost with it.
  auto update = (*connection)->prepare(
      "UPDATE transcripts SET transcript = ? WHERE id = ? AND meeting_id IN (SELECT id FROM meetings)");
  if (!update) return update.error();
  update->bind(1, text).bind(2, transcript_id);
  auto changed = update->execute();
  if (!changed) return changed.error();
  // An unknown line and a line whose meeting is gone both change no row, and both get this error.
  if (*changed == 0) return no_transcript_line_with_id(transcript_id);
  keep_meeting_list_current(**connection);
  return ok();
}

Result<std::uint64_t> update_speaker_labels(const Pool& pool,
                                            std::span<const std::pair<std::string, std::string>> labels) {
  // No labels means no work, so neither a connection nor a transaction is taken.
  if (labels.empty()) return std::uint64_t{0};
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return transaction.error();
  std::uint64_t changed = 0;
  for (const auto& [transcript_id, speaker] : labels) {
    auto update = (*connection)->prepare("UPDATE transcripts SET speaker = ? WHERE id = ?");
    if (!update) return update.error();
    update->bind(1, speaker).bind(2, transcript_id);
    auto rows = update->execute();
    if (!rows) return rows.error();
    // An id that matches no line adds 0 and is not an error: three labels with one unknown id give
    // 2. An id listed twice counts twice, and its later label stays.
    changed += *rows;
  }
  keep_meeting_list_current(**connection);
  VL_TRY(transaction->commit());
  log::info(kTarget, "Updated speaker labels for {} transcripts", changed);
  return changed;
}

// Cuts an excerpt around the first match, ignoring case: up to about 100 bytes on each side,
// widened to whole characters, with "..." where text was left out. In 500 bytes of ASCII, a 5-byte
// query found at 250 gives bytes 150 to 355 with dots at both ends; found at 420 it runs to the
// end and has dots only in front.
std::string match_context(std::string_view text, std::string_view query) {
  const std::string lowered_text = text::to_lower(text);
  const std::string lowered_query = text::to_lower(query);
  const std::size_t found = lowered_text.find(lowered_query);
  // Without a match the excerpt is the first 200 characters, with no dots added.
  if (found == std::string::npos) return std::string(text::truncate_chars(text, 200));

  // `found` counts bytes of the lowered text, whose characters may differ in length from the
  // original's. Equal total sizes let it be used directly, moved back to a character boundary;
  // otherwise it is mapped character by character.
  std::size_t m = lowered_text.size() == text.size() ? text::floor_char_boundary(text, found)
                                                      : position_in_original(text, found);
  // The test also keeps the unsigned m - 100 from wrapping round when the match lies near the
  // start.
  std::size_t start = m > 100 ? text::floor_char_boundary(text, m - 100) : 0;
  // Capped at the end of the text, then moved forward to a boundary so that no multi-byte
  // character is cut in half.
  std::size_t end = text::ceil_char_boundary(text, std::min(m + query.size() + 100, text.size()));
  std::string out;
  if (m > 100) out += "...";
  out.append(text.substr(start, end - start));
  if (m + query.size() + 100 < text.size()) out += "...";
  return out;
}

}  // namespace vl::database
