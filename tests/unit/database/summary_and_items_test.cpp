/*
 * Tests the stored summary processes and action items against a real, freshly made database. Rows
 * are mostly put in with plain SQL, then read or changed through the repository functions, so
 * defaults, NULLs and odd times can be set exactly. The results show three kinds of rule: how many
 * rows a change reports, in what order lists come back, and how column values turn into fields.
 * The fixture supplies the three meetings the rows refer to.
 */
#include <gtest/gtest.h>

#include "database/repositories/action_item.hpp"
#include "database/repositories/summary.hpp"
#include "db_test_support.hpp"

namespace vl::database {
namespace {

using test::TempDir;

// The order of the members matters: the manager needs the folder, and the pool is a reference into
// the manager, so it must not be used after the manager is gone.
class SummaryAndItems : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseManager manager = test::open_fresh(dir);
  const Pool& pool = manager.pool();

  void SetUp() override {
    // The times are mere letters here; the test that sorts by meeting time replaces them with real
    // ones first.
    test::exec(pool, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
                     "('m1', 'One', 'c', 'u'), ('m2', 'Two', 'c', 'u'), ('m3', 'Three', 'c', 'u')");
  }
};

TEST_F(SummaryAndItems, CancelRestoresBackupOrKeepsResult) {
  test::exec(pool,
             "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, "
             "result_backup_timestamp) VALUES "
             "('m1', 'PENDING', '2025-01-01 10:00:00', '2025-01-01 10:00:00', NULL, 'old summary', '2025-01-01 10:00:00'),"
             "('m2', 'PENDING', '2025-01-01 10:00:00', '2025-01-01 10:00:00', NULL, NULL, NULL),"
             "('m3', 'completed', '2025-01-01 10:00:00', '2025-01-01 10:00:00', 'done', NULL, NULL)");
  struct Case {
    const char* meeting;
    std::optional<std::string> result;
  };
  // With a backup, it becomes the result (m1). Without one, the present result stays, whether that
  // is NULL (m2) or 'done' (m3). So cancelling a finished process changes its status but does not
  // lose its text.
  const Case cases[] = {{"m1", "old summary"}, {"m2", std::nullopt}, {"m3", "done"}};
  for (const Case& c : cases) {
    EXPECT_EQ(*cancel_summary_process(pool, c.meeting), 1u);
    auto row = get_summary_process(pool, c.meeting);
    ASSERT_TRUE(row.ok() && row->has_value()) << row.error_text();
    const SummaryProcessRow& process = **row;
    EXPECT_EQ(process.status, "cancelled");
    EXPECT_EQ(process.result, c.result) << c.meeting;
    EXPECT_EQ(process.error, "Generation was cancelled by user");
    // The backup is cleared once used, so a later cancel has no old text to bring back.
    EXPECT_FALSE(process.result_backup.has_value());
    EXPECT_FALSE(process.result_backup_timestamp.has_value());
    EXPECT_EQ(process.end_time, process.updated_at);
  }
  // Reads the raw column text to check the stored format. The date "2025-01-01" fills positions 0
  // to 9, so the 'T' stands at 10, and the last six characters are the UTC offset.
  std::string stored = test::scalar(pool, "SELECT updated_at AS value FROM summary_processes WHERE meeting_id = 'm1'");
  EXPECT_EQ(stored.substr(stored.size() - 6), "+00:00");
  EXPECT_EQ(stored[10], 'T');
}

TEST_F(SummaryAndItems, CancelWithoutRowChangesNothingButLogs) {
  test::LogCapture logs;
  // An unknown meeting is not an error: the count is 0, the usual log line is still written, and
  // no row is created.
  EXPECT_EQ(*cancel_summary_process(pool, "nobody"), 0u);
  EXPECT_TRUE(logs.contains("INFO app_lib::database::repositories::summary: Marked summary process as cancelled and "
                            "restored backup for meeting_id: nobody"));
  EXPECT_FALSE(get_summary_process(pool, "nobody")->has_value());
}

TEST_F(SummaryAndItems, NullCountsReadAsZeroAndBadTimeFailsTheRead) {
  // The two times of m1 are written differently, one with a 'T' and 'Z' and one with a space and
  // no seconds, and both must be accepted. For m2 the word 'soon' makes the whole read fail, with
  // the column named in the error.
  test::exec(pool, "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, chunk_count, "
                   "processing_time) VALUES ('m1', 'completed', '2025-01-01T10:00:00Z', '2025-01-01 10:00', NULL, NULL),"
                   "('m2', 'failed', 'soon', 'u', 1, 1.0)");
  auto row = get_summary_process(pool, "m1");
  ASSERT_TRUE(row.ok()) << row.error_text();
  EXPECT_EQ((*row)->chunk_count, 0);
  EXPECT_EQ((*row)->processing_time, 0.0);
  EXPECT_FALSE((*row)->start_time.has_value());
  auto bad = get_summary_process(pool, "m2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text(), "error occurred while decoding column \"created_at\": invalid datetime: soon");
}

TEST_F(SummaryAndItems, ActionItemsComeOldestFirstThenById) {
  // Inserted as b, c, a, so insertion order cannot pass for the right one. Item c is a day older
  // and comes first; a and b share the same time, so the id decides between them.
  test::exec(pool,
             "INSERT INTO action_items (id, meeting_id, text, owner, due_date, created_at, updated_at) VALUES "
             "('b', 'm1', 'second', 'Ada', '2025-02-01', '2025-01-02 09:00:00', 'u'),"
             "('c', 'm1', 'first', NULL, NULL, '2025-01-01 09:00:00', 'u'),"
             "('a', 'm1', 'also second', NULL, NULL, '2025-01-02 09:00:00', 'u'),"
             "('z', 'm2', 'other meeting', NULL, NULL, '2025-01-01 00:00:00', 'u')");
  auto items = get_action_items_by_meeting(pool, "m1");
  ASSERT_TRUE(items.ok()) << items.error_text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, "c");
  EXPECT_EQ((*items)[1].id, "a");
  EXPECT_EQ((*items)[2].id, "b");
  EXPECT_FALSE((*items)[0].owner.has_value());
  EXPECT_FALSE((*items)[0].due_date.has_value());
  EXPECT_EQ((*items)[2].owner, "Ada");
  // The insert named neither status nor source, so these two values are the table's defaults.
  EXPECT_EQ((*items)[0].status, "open");
  EXPECT_EQ((*items)[0].source, "ai");
  // An empty id, a meeting without items and an unknown meeting all give an empty list, not an
  // error.
  for (const char* id : {"", "m3", "unknown"}) EXPECT_TRUE(get_action_items_by_meeting(pool, id)->empty()) << id;
}

TEST_F(SummaryAndItems, NotesAndJoinedItemsReadByColumnName) {
  test::exec(pool,
             "INSERT INTO meeting_notes (meeting_id, notes_markdown, notes_json, created_at, updated_at) "
             "VALUES ('m1', '# Notes', NULL, 'c', 'u');"
             "INSERT INTO action_items (id, meeting_id, text, created_at, updated_at) VALUES ('a', 'm2', 'x', 'c', 'u')");
  auto connection = pool.acquire();
  // The star leaves the column order to the table, so the reader must find its values by name.
  // Times such as 'c' do not fail this read, unlike those of a summary process.
  auto notes = (*connection)->prepare("SELECT * FROM meeting_notes WHERE meeting_id = 'm1'");
  auto note = notes->fetch_optional<MeetingNotesRow>(MeetingNotesRow::read);
  ASSERT_TRUE(note.ok() && note->has_value());
  EXPECT_EQ((*note)->notes_markdown, "# Notes");
  EXPECT_FALSE((*note)->notes_json.has_value());

  auto joined = (*connection)->prepare(
      "SELECT a.*, m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id");
  auto rows = joined->fetch_all<ActionItemWithMeetingRow>(ActionItemWithMeetingRow::read);
  ASSERT_TRUE(rows.ok()) << rows.error_text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].meeting_title, "Two");
  EXPECT_EQ((*rows)[0].item.text, "x");
}

TEST_F(SummaryAndItems, AllItemsComeNewestMeetingFirstAndDoneOnesOnlyWhenAsked) {
  // Builds each meeting's day from its id: 'm2' gives '2025-01-02 09:00:00'. That makes m3 the
  // newest meeting and m1 the oldest.
  test::exec(pool,
             "UPDATE meetings SET created_at = '2025-01-0' || substr(id, 2) || ' 09:00:00';"
             "INSERT INTO action_items (id, meeting_id, text, status, created_at, updated_at) VALUES "
             "('b', 'm1', 'open one', 'open', '2025-01-05 09:00:00', 'u'),"
             "('a', 'm1', 'done one', 'done', '2025-01-05 09:00:00', 'u'),"
             "('z', 'm2', 'later', 'open', '2025-01-04 09:00:00', 'u'),"
             "('y', 'm2', 'earlier', 'open', '2025-01-03 09:00:00', 'u')");
  // Turns the list into "item@meeting" strings, so one comparison covers the order, the filter and
  // the joined title.
  auto ids = [&](bool include_done) {
    std::vector<std::string> out;
    auto rows = get_all_action_items(pool, include_done);
    EXPECT_TRUE(rows.ok()) << rows.error_text();
    if (rows.ok())
      for (const auto& row : *rows) out.push_back(row.item.id + "@" + row.meeting_title);
    return out;
  };
  EXPECT_EQ(ids(false), (std::vector<std::string>{"y@Two", "z@Two", "b@One"}));
  // Meeting m2 is newer than m1 and comes first. Inside a meeting the oldest item leads, so y (3
  // January) precedes z (4 January). Items a and b have equal times and are ordered by id.
  EXPECT_EQ(ids(true), (std::vector<std::string>{"y@Two", "z@Two", "a@One", "b@One"}));
}

TEST_F(SummaryAndItems, ItemEditsAndRemovalsCountOnlyExistingItems) {
  ActionItemRow item{new_action_item_id(), "m1", "Send deck", "Anna", std::nullopt, "open", "manual",
                     "2025-01-01T09:00:00+00:00", "2025-01-01T09:00:00+00:00"};
  ASSERT_TRUE(insert_action_item(pool, item).ok());
  EXPECT_TRUE(item.id.starts_with("action-"));
  // The arguments after the id are text, owner, due date and status. An id that does not exist
  // gives a count of 0.
  EXPECT_EQ(*update_action_item(pool, "nobody", "x", std::nullopt, std::nullopt, "done"), 0u);
  EXPECT_EQ(*update_action_item(pool, item.id, "Send the deck", std::nullopt, "Friday", "done"), 1u);
  auto items = get_action_items_by_meeting(pool, "m1");
  ASSERT_TRUE(items.ok() && items->size() == 1u) << items.error_text();
  const ActionItemRow& stored = (*items)[0];
  EXPECT_EQ(stored.text, "Send the deck");
  // Passing no owner removes 'Anna'; it does not mean "leave as it is". A caller must hand over
  // the complete set of editable values.
  EXPECT_FALSE(stored.owner.has_value());
  // The due date is free text, not a parsed date.
  EXPECT_EQ(stored.due_date, "Friday");
  EXPECT_EQ(stored.status, "done");
  EXPECT_EQ(stored.source, "manual");
  EXPECT_EQ(stored.created_at, item.created_at);
  // The item was inserted with a fixed time, so a different value shows that the update set its
  // own, while created_at and source stayed as they were.
  EXPECT_NE(stored.updated_at, item.updated_at);
  EXPECT_TRUE(stored.updated_at.ends_with("+00:00")) << stored.updated_at;
  EXPECT_EQ(*delete_action_item(pool, "nobody"), 0u);
  EXPECT_EQ(*delete_action_item(pool, item.id), 1u);
  EXPECT_TRUE(get_action_items_by_meeting(pool, "m1")->empty());
}

}  // namespace
}  // namespace vl::database
