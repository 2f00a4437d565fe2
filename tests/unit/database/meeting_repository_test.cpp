/*
 * Exercises the meeting and transcript queries against a real SQLite file, from stored column text
 * to the values callers receive. The fixture opens a migrated database for each test and its
 * helpers insert rows with raw SQL, so a test can store forms the repository functions would not
 * write themselves. Results are then read through the repository or, where the stored form
 * matters, straight from the table. The last test needs no database and checks only the JSON
 * written for a segment.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "database/error.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "db_test_support.hpp"

namespace vl::database {
namespace {

using test::TempDir;

class MeetingRepository : public ::testing::Test {
 protected:
  // Member order matters: the manager opens its file inside dir, and pool refers into the manager.
  // Destruction runs in reverse, so the manager goes before the directory.
  TempDir dir;
  DatabaseManager manager = test::open_fresh(dir);
  const Pool& pool = manager.pool();

  // The id and time are put between quotes here, but participants_sql is inserted as a bare SQL
  // expression. Callers must therefore pass NULL or a complete quoted literal.
  void add_meeting(std::string_view id, std::string_view created_at = "2025-01-01 10:00:00",
                   std::string_view participants_sql = "NULL") {
    test::exec(pool, "INSERT INTO meetings (id, title, created_at, updated_at, participants) VALUES ('" +
                         std::string(id) + "', 'Title', '" + std::string(created_at) + "', '2025-01-01 11:00:00', " +
                         std::string(participants_sql) + ")");
  }
  // start_sql is also a bare expression, so a start can be a number or NULL. Word timings are
  // always filled in, which lets a test tell whether a query left them out or had none to read.
  void add_segment(std::string_view id, std::string_view meeting, std::string_view start_sql) {
    test::exec(pool, "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, word_timings) "
                     "VALUES ('" + std::string(id) + "', '" + std::string(meeting) + "', 'text " + std::string(id) +
                         "', '00:00', " + std::string(start_sql) + ", '[{\"w\":\"a\",\"s\":0,\"e\":1}]')");
  }
};

TEST_F(MeetingRepository, BlankIdIsRefusedButIdIsNeverTrimmed) {
  add_meeting(" abc ");
  auto blank = get_meeting_by_id(pool, "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error_text(), "encountered unexpected or invalid data: meeting_id cannot be empty");
  EXPECT_FALSE(get_meeting_with_transcripts(pool, "").ok());
  EXPECT_FALSE(update_meeting_title(pool, "\t", "x").ok());

  // Blankness is tested on the trimmed id, but the lookup uses the id as given, so the spaces
  // around abc are part of the key.
  EXPECT_TRUE(get_meeting_by_id(pool, " abc ")->has_value());
  EXPECT_FALSE(get_meeting_by_id(pool, "abc")->has_value());
}

// Unlike get_meeting_by_id, which reports an error for a blank id, this lookup succeeds with no
// value.
TEST_F(MeetingRepository, FindTakesABlankIdAsOneThatMatchesNothing) {
  add_meeting("m1");
  auto blank = find_meeting_by_id(pool, "   ");
  ASSERT_TRUE(blank.ok()) << blank.error_text();
  EXPECT_FALSE(blank->has_value());
  auto found = find_meeting_by_id(pool, "m1");
  ASSERT_TRUE(found.ok() && found->has_value()) << found.error_text();
  EXPECT_EQ((*found)->title, "Title");
}

TEST_F(MeetingRepository, MissingMeetingGivesNoneOrNoRowsWithoutLeavingTransactionOpen) {
  PoolOptions single;
  // With a single connection, the acquire further down must get the one the failed read used. A
  // transaction left open by that early return would show there.
  single.max_connections = 1;
  auto small = DatabaseManager::create(dir / "meeting_minutes.sqlite", dir / "none.db", single);
  auto details = get_meeting_with_transcripts(small->pool(), "nope");
  ASSERT_FALSE(details.ok());
  EXPECT_EQ(details.error().code, kRowNotFound);
  EXPECT_EQ(details.error_text(), "no rows returned by a query that expected to return at least one row");
  auto connection = small->pool().acquire();
  EXPECT_FALSE((*connection)->in_transaction());
}

TEST_F(MeetingRepository, TimeStampsReadInEveryStoredForm) {
  struct Case {
    const char* stored;
    const char* utc;
  };
  // The second form carries an offset, so 12:00 at +02:00 becomes 10:00 UTC. The others have no
  // offset and are taken as UTC, and missing seconds read as zero.
  const Case cases[] = {
      {"2025-01-01 10:00:00", "2025-01-01T10:00:00+00:00"},
      {"2025-01-01T12:00:00+02:00", "2025-01-01T10:00:00+00:00"},
      {"2025-01-01T10:00", "2025-01-01T10:00:00+00:00"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "m" + std::to_string(n++);
    add_meeting(id, c.stored);
    auto details = get_meeting_with_transcripts(pool, id);
    ASSERT_TRUE(details.ok()) << details.error_text();
    EXPECT_EQ(details->created_at, c.utc) << c.stored;
  }
  // Text that is no date fails the read with the column and the stored value in the message,
  // rather than giving a default time.
  add_meeting("bad", "yesterday");
  auto bad = get_meeting_by_id(pool, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, kDecode);
  EXPECT_EQ(bad.error_text(), "error occurred while decoding column \"created_at\": invalid datetime: yesterday");
}

// SQLite sorts NULL first in ascending order by default, so putting b last takes explicit ordering
// in the query. The starts give c (1.5), then a and d (both 5.0), then b. Both queries must agree
// on this.
TEST_F(MeetingRepository, SegmentsComeInTimeOrderWithNullStartsLast) {
  add_meeting("m");
  add_segment("a", "m", "5.0");
  add_segment("b", "m", "NULL");
  add_segment("c", "m", "1.5");
  add_segment("d", "m", "5.0");
  auto rows = get_transcripts_by_meeting(pool, "m");
  ASSERT_TRUE(rows.ok()) << rows.error_text();
  std::vector<std::string> order;
  for (const auto& row : *rows) order.push_back(row.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d", "b"}));

  auto details = get_meeting_with_transcripts(pool, "m");
  order.clear();
  for (const auto& segment : details->transcripts) {
    order.push_back(segment.id);
    // The rows do have word timings stored, so an empty field here means this call leaves them out
    // on purpose.
    EXPECT_FALSE(segment.word_timings.has_value());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d", "b"}));
  EXPECT_EQ(details->transcripts.front().text, "text c");

  EXPECT_TRUE(get_transcripts_by_meeting(pool, "")->empty());
  EXPECT_TRUE(get_transcripts_by_meeting(pool, "other")->empty());
}

TEST_F(MeetingRepository, ParticipantsAreTrimmedAndAnythingElseIsEmpty) {
  struct Case {
    const char* stored_sql;
    std::vector<std::string> expected;
  };
  // Names are trimmed and empty ones dropped, but one element that is not a string empties the
  // whole list: "Ada" is lost along with the 5. Text after the array does the same, while trailing
  // spaces are accepted.
  const Case cases[] = {
      {R"('[" Ada ", "", "Grace"]')", {"Ada", "Grace"}},
      {"NULL", {}},
      {R"('"Ada"')", {}},
      {R"('["Ada", 5]')", {}},
      {R"('["Ada"] trailing')", {}},
      {R"('["Ada"]  ')", {"Ada"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "p" + std::to_string(n++);
    add_meeting(id, "2025-01-01 10:00:00", c.stored_sql);
    auto details = get_meeting_with_transcripts(pool, id);
    ASSERT_TRUE(details.ok());
    EXPECT_EQ(details->participants, c.expected) << c.stored_sql;
  }
}

TEST_F(MeetingRepository, RenameSetsTitleAndPlainUtcTime) {
  add_meeting("m");
  // No row with that id is a successful call returning false, not an error.
  EXPECT_FALSE(*update_meeting_title(pool, "missing", "x"));
  auto before = DateTimeUtc::now();
  ASSERT_TRUE(*update_meeting_title(pool, "m", ""));
  auto row = get_meeting_by_id(pool, "m");
  EXPECT_EQ((*row)->title, "");
  // The row was inserted with an update time of 2025-01-01 11:00:00, so this fails if the rename
  // changes the title alone.
  EXPECT_GE((*row)->updated_at, before);
  // The raw column is read because the parsed value would look the same in either form. Times must
  // be stored without the T and the offset.
  std::string stored = test::scalar(pool, "SELECT updated_at AS value FROM meetings WHERE id = 'm'");
  EXPECT_EQ(stored.find('T'), std::string::npos) << stored;
  EXPECT_EQ(stored.find('+'), std::string::npos) << stored;
}

TEST_F(MeetingRepository, SpeakerLabelsAreAllOrNothing) {
  add_meeting("m");
  add_segment("a", "m", "1");
  add_segment("b", "m", "2");
  {
    // This capture ends with the block, so an empty list is shown to log nothing before the next
    // capture starts.
    test::LogCapture logs;
    EXPECT_EQ(*update_speaker_labels(pool, {}), 0u);
    EXPECT_TRUE(logs.lines().empty());
  }
  test::LogCapture logs;
  // No segment has the id zzz. It is skipped without an error and left out of the count, giving 2
  // for three labels.
  const std::vector<std::pair<std::string, std::string>> labels = {{"a", "You"}, {"b", "Remote"}, {"zzz", "X"}};
  EXPECT_EQ(*update_speaker_labels(pool, labels), 2u);
  EXPECT_TRUE(logs.contains("INFO app_lib::database::repositories::transcript: Updated speaker labels for 2 transcripts"));

  // The trigger makes the second label fail after the first has been written. Finding "You" still
  // on segment a proves that both updates share one transaction.
  test::exec(pool, "CREATE TRIGGER refuse BEFORE UPDATE OF speaker ON transcripts WHEN new.speaker = 'boom' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<std::pair<std::string, std::string>> failing = {{"a", "Changed"}, {"b", "boom"}};
  EXPECT_FALSE(update_speaker_labels(pool, failing).ok());
  EXPECT_EQ(test::scalar(pool, "SELECT speaker AS value FROM transcripts WHERE id = 'a'"), "You");
}

TEST_F(MeetingRepository, ListItemReadsNullCountAsZero) {
  add_meeting("m");
  auto connection = pool.acquire();
  // The literal NULL columns stand in for figures not yet known. The reader turns a NULL speaker
  // count into 0 but keeps a NULL duration as absent.
  auto select = (*connection)->prepare(
      "SELECT id, title, created_at, NULL AS duration_seconds, NULL AS speaker_count, 1 AS has_summary, "
      "calendar_event_key, meeting_link FROM meetings");
  auto items = select->fetch_all<MeetingListItem>(MeetingListItem::read);
  ASSERT_TRUE(items.ok()) << items.error_text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].speaker_count, 0);
  EXPECT_TRUE((*items)[0].has_summary);
  EXPECT_FALSE((*items)[0].duration_seconds.has_value());
}

TEST(TranscriptSegmentJson, WritesPresentFieldsInOrderAndNonFiniteAsNull) {
  TranscriptSegment bare{"s1", "Hello", "00:01", {}, {}, {}, {}, {}};
  EXPECT_EQ(to_json(bare).dump(), R"({"id":"s1","text":"Hello","timestamp":"00:01"})");
  // JSON has no infinity, so that field is written as null, whereas an unset field is left out
  // entirely. The word timings stay a string with escaped quotes and are not nested as an array.
  TranscriptSegment full{"s2", "Hi", "00:02", 1.5, std::numeric_limits<double>::infinity(), 0.25, "You",
                         R"([{"w":"Hi","s":1.5,"e":1.75}])"};
  EXPECT_EQ(to_json(full).dump(),
            R"({"id":"s2","text":"Hi","timestamp":"00:02","audio_start_time":1.5,"audio_end_time":null,)"
            R"("duration":0.25,"speaker":"You","word_timings":"[{\"w\":\"Hi\",\"s\":1.5,\"e\":1.75}]"})");
}

}  // namespace
}  // namespace vl::database
