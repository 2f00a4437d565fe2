/*
 * Runs the commands that save, read, page, search and delete meetings against a real database, and
 * checks both their answers and the rows left behind. The tests save through the command, then
 * call the readers or look into the tables with SQL, where several counts are often joined into
 * one string for a single comparison. Triggers that abort a chosen statement show that a save or a
 * delete takes effect whole or not at all. A recording folder ties saves together: while its
 * meeting exists, saving for that folder again gives the same meeting back.
 */
#include "unit/meetings/meetings_fixture.hpp"

#include "database/repositories/meeting.hpp"

namespace vl::test {
namespace {

using SaveAndRead = MeetingsDb;

TEST_F(SaveAndRead, stores_meeting_with_fresh_ids_and_reads_it_back_in_time_order) {
  // Has to exist before the save, whose log line is checked below.
  LogCapture logs;
  // Two segments share the id "s" and two share the start time 2, and the segments are not given
  // in time order. This one call therefore covers fresh ids, the handling of ties and the place of
  // a segment without a start time.
  const std::string id = save("Weekly", R"([
      {"id":"s","text":"five","timestamp":"00:05","audio_start_time":5.0,"speaker":"You","word_timings":"[]"},
      {"id":"s","text":"two-a","timestamp":"00:02","audio_start_time":2,"sequence_id":7,"is_partial":false},
      {"id":"x","text":"none","timestamp":"--"},
      {"id":"y","text":"two-b","timestamp":"00:02b","audio_start_time":2.0,"audio_end_time":3.5,"duration":1.5}])",
                              R"(,"folderPath":")" + folder("weekly") + "\"");
  // "meeting-" has 8 characters and the id after it 36, which makes 44. For "transcript-" with its
  // 11 characters the same sum gives 47.
  ASSERT_EQ(id.size(), 44u);
  EXPECT_EQ(id.rfind("meeting-", 0), 0u);
  EXPECT_EQ(value("SELECT CAST(COUNT(DISTINCT id) AS TEXT) AS value FROM transcripts WHERE id LIKE 'transcript-%' "
                  "AND length(id) = 47"),
            "4");
  // The folder path comes out only if both times are equal and end in +00:00. Otherwise the CASE
  // gives NULL, so one comparison covers three facts.
  EXPECT_EQ(value("SELECT CASE WHEN created_at = updated_at AND created_at LIKE '%+00:00' THEN folder_path END AS "
                  "value FROM meetings"),
            folder("weekly"));
  EXPECT_EQ(value("SELECT word_timings AS value FROM transcripts WHERE transcript = 'five'"), "[]");
  // This segment was sent with the whole number 2, which has to be stored as a floating-point
  // value like the others.
  EXPECT_EQ(value("SELECT typeof(audio_start_time) AS value FROM transcripts WHERE transcript = 'two-a'"), "real");
  EXPECT_TRUE(logs.contains("Successfully saved 4 transcript segments for meeting " + id));

  auto details = call("api_get_meeting", R"({"meetingId":")" + id + R"(","authToken":"secret-token"})");
  ASSERT_TRUE(details.ok()) << details.error_text();
  std::vector<std::string> order;
  for (const auto& t : (*details)["transcripts"]) order.push_back(t["text"]);
  // The two segments at 2 seconds keep the order in which they were saved, and the one without a
  // start time comes last rather than first.
  EXPECT_EQ(order, (std::vector<std::string>{"two-a", "two-b", "five", "none"}));
  const auto& five = (*details)["transcripts"][2];
  EXPECT_FALSE(five.contains("word_timings")) << "stored word timings are not read back";
  EXPECT_EQ(five["speaker"], "You");
  EXPECT_FALSE((*details)["transcripts"][3].contains("speaker"));
  EXPECT_FALSE(details->contains("folder_path"));
  // The log may say that a token was given but must not contain the token; the next check looks
  // for the flag.
  EXPECT_FALSE(logs.contains("secret-token"));
  EXPECT_TRUE(logs.contains("auth_token: true"));

  // The folder path belongs to the metadata answer, while the details checked above leave it out.
  EXPECT_NE(answer("api_get_meeting_metadata", R"({"meetingId":")" + id + R"("})").find(R"("folder_path":")" + folder("weekly") + "\""),
            std::string::npos);
}

TEST_F(SaveAndRead, bad_segment_or_failing_insert_stores_nothing) {
  // The first segment is good and only the second lacks its id, yet the whole save is refused. The
  // count at the end of the test shows that no meeting row was left behind.
  EXPECT_EQ(answer("api_save_transcript",
                   R"({"meetingTitle":"t","transcripts":[{"id":"1","text":"a","timestamp":"x"},{"text":"b","timestamp":"y"}]})"),
            "error: Invalid transcript data format: missing field `id`. Please check the data structure.");
  auto timings_as_array = answer("api_save_transcript", R"({"meetingTitle":"t","transcripts":[)"
                                                         R"({"id":"1","text":"a","timestamp":"x","word_timings":[]}]})");
  EXPECT_EQ(timings_as_array.rfind("error: Invalid transcript data format: invalid type: sequence", 0), 0u)
      << timings_as_array;

  // The trigger lets two segments through and aborts on the third. By then there is something to
  // undo, so the zero below proves a rollback and not merely an early refusal.
  exec(pool(), "CREATE TRIGGER refuse_third BEFORE INSERT ON transcripts WHEN new.transcript = 'third' "
               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto failed = answer("api_save_transcript", R"({"meetingTitle":"t","transcripts":[
      {"id":"1","text":"first","timestamp":"x"},{"id":"2","text":"second","timestamp":"x"},
      {"id":"3","text":"third","timestamp":"x"}]})");
  EXPECT_EQ(failed.rfind("error: Failed to save transcript: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("disk says no"), std::string::npos) << failed;
  // Adds up the rows of both tables, so it also covers the two saves refused earlier in this test.
  EXPECT_EQ(value("SELECT CAST((SELECT COUNT(*) FROM meetings) + (SELECT COUNT(*) FROM transcripts) AS TEXT) AS value"),
            "0");
}

TEST_F(SaveAndRead, empty_meeting_and_refusals_of_the_readers) {
  // An empty title and an empty list of segments are both accepted.
  const std::string id = save("", "[]");
  EXPECT_EQ(answer("api_get_meeting_transcripts", R"({"meetingId":")" + id + R"(","limit":10,"offset":0})"),
            R"({"transcripts":[],"total_count":0,"has_more":false})");
  EXPECT_EQ(value("SELECT CASE WHEN folder_path IS NULL AND title = '' THEN 'ok' END AS value FROM meetings"), "ok");

  // An id of blanks only is refused with this text by each of the three readers, and each puts its
  // own words in front.
  const std::string blank = "encountered unexpected or invalid data: meeting_id cannot be empty";
  EXPECT_EQ(answer("api_get_meeting", R"({"meetingId":"   "})"), "error: Failed to retrieve meeting: " + blank);
  EXPECT_EQ(answer("api_get_meeting_metadata", R"({"meetingId":"   "})"),
            "error: Failed to retrieve meeting metadata: " + blank);
  EXPECT_EQ(answer("api_get_meeting_transcripts", R"({"meetingId":"   ","limit":1,"offset":0})"),
            "error: Failed to retrieve transcripts: " + blank);
  // For an unknown id the two readers answer differently: this one passes on the database's
  // message about a missing row, while the metadata reader says that the meeting was not found.
  EXPECT_EQ(answer("api_get_meeting", R"({"meetingId":"nope"})"),
            "error: Failed to retrieve meeting: no rows returned by a query that expected to return at least one row");
  // The blank before the id is deliberate. The id is looked up as given, not trimmed, so a stored
  // meeting is not found and the error shows two spaces.
  EXPECT_EQ(answer("api_get_meeting_metadata", R"({"meetingId":" )" + id + R"("})"),
            "error: Meeting not found:  " + id);
  // A fraction is refused while the arguments are read, so it does not matter that no meeting "m"
  // exists.
  EXPECT_EQ(answer("api_get_meeting_transcripts", R"({"meetingId":"m","limit":1.5,"offset":0})").rfind(
                "error: invalid args `limit` for command `api_get_meeting_transcripts`", 0),
            0u);
}

TEST_F(SaveAndRead, pages_report_whether_more_segments_follow) {
  const std::string id = save("p", R"([{"id":"1","text":"1","timestamp":"a","audio_start_time":1},
      {"id":"2","text":"2","timestamp":"a","audio_start_time":2},{"id":"3","text":"3","timestamp":"a","audio_start_time":3},
      {"id":"4","text":"4","timestamp":"a","audio_start_time":4},{"id":"5","text":"5","timestamp":"a","audio_start_time":5}])");
  struct Case {
    int limit, offset;
    const char* texts;
    bool more;
  };
  // The expected flag fits the offset plus the rows returned being below the total of 5. At limit
  // 2 and offset 4 one row comes back, 4 + 1 = 5, so nothing follows; at limit 0 and offset 4 the
  // sum is 4 and the fifth is still to come. SQLite reads a negative limit as no limit, hence
  // "345", and a negative offset as zero.
  const Case cases[] = {{2, 0, "12", true}, {2, 4, "5", false}, {2, 5, "", false}, {0, 4, "", true},
                        {0, 5, "", false},  {-1, 2, "345", false}, {10, -1, "12345", true}};
  for (const auto& c : cases) {
    auto page = call("api_get_meeting_transcripts", R"({"meetingId":")" + id + R"(","limit":)" +
                                                        std::to_string(c.limit) + R"(,"offset":)" +
                                                        std::to_string(c.offset) + "}");
    ASSERT_TRUE(page.ok()) << page.error_text();
    std::string texts;
    for (const auto& t : (*page)["transcripts"]) texts += t["text"].get<std::string>();
    EXPECT_EQ(texts, c.texts) << c.limit << "/" << c.offset;
    EXPECT_EQ((*page)["has_more"], c.more) << c.limit << "/" << c.offset;
    // The total counts all segments of the meeting, whatever the page holds, even when the page is
    // empty.
    EXPECT_EQ((*page)["total_count"], 5);
  }
}

TEST_F(SaveAndRead, delete_removes_everything_of_the_meeting_and_only_that) {
  const std::string id = save("gone", R"([{"id":"1","text":"zebra crossing","timestamp":"a"}])");
  const std::string kept = save("kept", R"([{"id":"1","text":"zebra kept","timestamp":"a"}])");
  // Both meetings get the same rows, so a delete that ignored the meeting id would take the other
  // one's rows too and show up in the counts.
  for (const auto& m : {id, kept}) {
    exec(pool(), "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('" +
                     m + "', 't', 'm', 'n', 'now');"
                     "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('" + m +
                     "', 'completed', 'now', 'now');");
  }
  EXPECT_EQ(answer("api_save_meeting_notes", R"({"meetingId":")" + id + R"(","notesMarkdown":"n"})"), "null");
  // Only the deleted meeting gets an action item and notes, so those two tables have to end up
  // empty.
  exec(pool(), "INSERT INTO action_items (id, meeting_id, text, status, source, created_at, updated_at) "
               "SELECT 'ai-1', id, 'do it', 'open', 'manual', 'now', 'now' FROM meetings WHERE title = 'gone';");

  EXPECT_EQ(answer("api_delete_meeting", R"({"meetingId":")" + id + R"("})"),
            R"({"message":"Meeting deleted successfully","status":"success"})");
  // One digit per table in the order of the query: the four tables where the kept meeting has a
  // row give 1, action items and notes give 0.
  EXPECT_EQ(value("SELECT CAST((SELECT COUNT(*) FROM meetings) || (SELECT COUNT(*) FROM transcripts) || "
                  "(SELECT COUNT(*) FROM transcript_chunks) || (SELECT COUNT(*) FROM summary_processes) || "
                  "(SELECT COUNT(*) FROM action_items) || (SELECT COUNT(*) FROM meeting_notes) AS TEXT) AS value"),
            "111100");
  // Both texts contain "zebra", so a search that still knew the deleted segment would return two
  // hits.
  auto hits = call("api_search_transcripts", R"({"query":"zebra"})");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["id"], kept);

  // Deleting the same meeting again is reported as an error, not as a success with nothing to do.
  EXPECT_EQ(answer("api_delete_meeting", R"({"meetingId":")" + id + R"("})"),
            "error: Meeting not found or could not be deleted: " + id);
  EXPECT_EQ(answer("api_delete_meeting", R"({"meetingId":"   "})"),
            "error: Failed to delete meeting: encountered unexpected or invalid data: meeting_id cannot be empty");
}

TEST_F(SaveAndRead, a_recording_folder_holds_one_meeting_and_a_deleted_meetings_folder_is_remembered) {
  const std::string standup = folder("standup");
  const std::string id = save("Standup", R"([{"id":"1","text":"first","timestamp":"a"}])", R"(,"folderPath":")" + standup + "\"");
  // The page's save after the recorder's own: the same meeting, as it was, also once the folder is gone.
  std::filesystem::remove(standup);
  // The title differs and there is a second segment, but the folder already has its meeting. The
  // answer carries that meeting's id and nothing sent here is stored.
  EXPECT_EQ(answer("api_save_transcript", R"({"meetingTitle":"Other","folderPath":")" + standup + R"(","transcripts":)"
                                          R"([{"id":"1","text":"first","timestamp":"a"},{"id":"2","text":"x","timestamp":"b"}]})"),
            R"({"meeting_id":")" + id + R"(","message":"Transcript saved successfully","status":"success"})");
  // One meeting, one segment and the first title, joined as "11Standup".
  EXPECT_EQ(value("SELECT CAST((SELECT COUNT(*) FROM meetings) || (SELECT COUNT(*) FROM transcripts) || "
                  "(SELECT title FROM meetings) AS TEXT) AS value"),
            "11Standup");
  // Without a folder, or with an empty one, every save is a meeting of its own.
  save("Loose", R"([])");
  save("Loose", R"([])");
  save("Empty folder", R"([])", R"(,"folderPath":"")");
  save("Empty folder", R"([])", R"(,"folderPath":"")");
  // The Standup meeting, two called Loose and two with an empty folder path make five.
  EXPECT_EQ(value("SELECT CAST(COUNT(*) AS TEXT) AS value FROM meetings"), "5");

  EXPECT_EQ(answer("api_delete_meeting", R"({"meetingId":")" + id + R"("})"),
            R"({"message":"Meeting deleted successfully","status":"success"})");
  // Two meetings bear this title and either will do. It is deleted to show that a meeting without
  // a folder leaves nothing to remember.
  const std::string loose = value("SELECT id AS value FROM meetings WHERE title = 'Loose' LIMIT 1");
  EXPECT_EQ(answer("api_delete_meeting", R"({"meetingId":")" + loose + R"("})"),
            R"({"message":"Meeting deleted successfully","status":"success"})");
  auto folders = database::deleted_meeting_folders(pool());
  ASSERT_TRUE(folders.ok()) << folders.error_text();
  EXPECT_EQ(*folders, std::vector<std::string>{standup});
  // A later save for that folder makes a new meeting, once it is there; never one pointing at nothing.
  EXPECT_EQ(answer("api_save_transcript", R"({"meetingTitle":"Standup again","folderPath":")" + standup + R"(","transcripts":[]})"),
            "error: Failed to save transcript: Recording folder not found: " + standup);
  // Five less the two deleted: the refused save has added no row.
  EXPECT_EQ(value("SELECT CAST(COUNT(*) AS TEXT) AS value FROM meetings"), "3");
  // Called for its side effect of creating the folder again, which lets the next save go through.
  folder("standup");
  // The folder's earlier meeting is deleted, so its id must not come back. A failed save would
  // give an empty string, which also differs, but save reports that failure itself.
  EXPECT_NE(save("Standup again", R"([])", R"(,"folderPath":")" + standup + "\""), id);
}

TEST_F(SaveAndRead, failed_delete_leaves_every_row_in_place) {
  const std::string id = save("stays", R"([{"id":"1","text":"a","timestamp":"a"}])", R"(,"folderPath":")" + folder("stays") + "\"");
  // The abort comes at the meeting row itself, so whatever the delete did before that has to be
  // undone.
  exec(pool(), "CREATE TRIGGER refuse_delete BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  auto failed = answer("api_delete_meeting", R"({"meetingId":")" + id + R"("})");
  EXPECT_EQ(failed.rfind("error: Failed to delete meeting: ", 0), 0u) << failed;
  // One meeting, one segment and no remembered folder add up to 2. A folder noted as deleted while
  // its meeting stays would make it 3.
  EXPECT_EQ(value("SELECT CAST((SELECT COUNT(*) FROM meetings) + (SELECT COUNT(*) FROM transcripts) + "
                  "(SELECT COUNT(*) FROM deleted_meeting_folders) AS TEXT) AS value"),
            "2");
}

}  // namespace
}  // namespace vl::test
