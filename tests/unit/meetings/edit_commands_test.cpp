/*
 * Runs the edit commands for meetings by name with JSON arguments, then reads the database with
 * SQL, so that both the answer and the stored rows are checked. The tests first save a meeting and
 * work with the id they get back. Answers are compared as text, with refusals starting with
 * "error: ". Many queries have no WHERE clause and rely on the test having saved a single meeting.
 */
#include "unit/meetings/meetings_fixture.hpp"

namespace vl::test {
namespace {

using EditCommands = MeetingsDb;

TEST_F(EditCommands, calendar_event_and_link_are_trimmed_cleared_and_kept_as_asked) {
  const std::string id = save("m", "[]");
  // `extra` is placed just before the closing brace, so it has to start with its own comma.
  auto set = [&](const std::string& extra) {
    return answer("api_set_meeting_calendar_event", R"({"meetingId":")" + id + "\"" + extra + "}");
  };
  // In SQL, joining text with NULL gives NULL, so each column is turned into the word NULL first.
  // Otherwise one empty column would hide the other.
  auto stored = [&] { return value("SELECT coalesce(calendar_event_key, 'NULL') || ' ' || coalesce(meeting_link, 'NULL') AS value FROM meetings"); };

  EXPECT_EQ(set(R"(,"eventKey":"  abc  ","meetingLink":"  HTTPS://Meet.Example/X  ")"), "null");
  // Only the outer blanks go. The link keeps its capitals and is not rewritten.
  EXPECT_EQ(stored(), "abc HTTPS://Meet.Example/X");
  EXPECT_EQ(set(R"(,"eventKey":"def")"), "null");
  EXPECT_EQ(stored(), "def HTTPS://Meet.Example/X") << "no link argument keeps the link";
  EXPECT_EQ(set(R"(,"meetingLink":"ftp://files")"), "null");
  EXPECT_EQ(stored(), "NULL NULL") << "no key clears it; a link that is not a web link clears the link";
  // In LIKE, "_" stands for one character and "%" for any run, so this checks the form of the
  // time, with "T" and a "+00:00" offset, without knowing its value.
  EXPECT_EQ(value("SELECT CASE WHEN updated_at LIKE '____-__-__T%+00:00' THEN 'rfc3339' END AS value FROM meetings"),
            "rfc3339");
  EXPECT_EQ(answer("api_set_meeting_calendar_event", R"({"meetingId":"nobody","eventKey":"x"})"),
            "error: No meeting with id nobody");
}

TEST_F(EditCommands, participants_are_cleaned_and_read_back_unchanged) {
  LogCapture logs;
  const std::string id = save("m", "[]");
  EXPECT_EQ(answer("api_set_meeting_participants",
                   R"({"meetingId":")" + id + R"(","participants":["  Ann ",""," Bo \"B\" \\ ","Ann"]})"),
            R"({"message":"Participants saved successfully"})");
  // The log counts the names as received, before the blank one is dropped. Four come in and three
  // are stored.
  EXPECT_TRUE(logs.contains("(4 names)"));
  // Order and duplicates are kept: "Ann" stays in the list twice.
  EXPECT_EQ(value("SELECT participants AS value FROM meetings"), R"(["Ann","Bo \"B\" \\","Ann"])");
  auto metadata = call("api_get_meeting_metadata", R"({"meetingId":")" + id + R"("})");
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ((*metadata)["participants"], nlohmann::ordered_json::parse(R"(["Ann","Bo \"B\" \\","Ann"])"));
  EXPECT_EQ(answer("api_set_meeting_participants", R"({"meetingId":")" + id + R"(","participants":["  "]})"),
            R"({"message":"Participants saved successfully"})");
  // A list with nothing but blanks is stored as NULL, not as an empty JSON list.
  EXPECT_EQ(value("SELECT participants AS value FROM meetings"), "NULL");
  // `rfind` with position 0 tests the start of the text, so the wording after the argument's name
  // is left open.
  EXPECT_EQ(answer("api_set_meeting_participants", R"({"meetingId":")" + id + R"(","participants":null})")
                .rfind("error: invalid args `participants`", 0),
            0u);
}

TEST_F(EditCommands, rename_needs_a_stored_meeting_and_a_real_id) {
  const std::string id = save("old", "[]");
  EXPECT_EQ(answer("api_save_meeting_title", R"({"meetingId":")" + id + R"(","title":""})"),
            R"({"message":"Meeting title saved successfully"})");
  // Renaming writes the time without a "T", unlike the calendar command. Both forms are in use in
  // this column, so code that reads it has to accept both.
  EXPECT_EQ(value("SELECT CASE WHEN title = '' AND updated_at NOT LIKE '%T%' THEN 'plain' END AS value FROM meetings"),
            "plain");
  EXPECT_EQ(answer("api_save_meeting_title", R"({"meetingId":"nope","title":"x"})"),
            "error: No meeting found with id nope");
  // A blank id gets a message of its own instead of being looked up and reported as not found.
  EXPECT_EQ(answer("api_save_meeting_title", R"({"meetingId":"   ","title":"x"})"),
            "error: Failed to update meeting: encountered unexpected or invalid data: meeting_id cannot be empty");
  auto details = call("api_get_meeting", R"({"meetingId":")" + id + R"("})");
  ASSERT_TRUE(details.ok()) << "both forms of updated_at read back: " << details.error_text();
}

TEST_F(EditCommands, speaker_rename_relabels_rows_and_keeps_the_confirmed_list) {
  // Two lines share the label "Speaker A", so the first rename answers 2. The third is "anna" in
  // lowercase, which must not be caught by a rename of "Anna".
  const std::string id = save("m", R"([{"id":"1","text":"a","timestamp":"t","speaker":"Speaker A"},
      {"id":"2","text":"b","timestamp":"t","speaker":"Speaker A"},{"id":"3","text":"c","timestamp":"t","speaker":"anna"}])");
  auto rename = [&](const std::string& from, const std::string& to) {
    return answer("api_rename_meeting_speaker",
                  R"({"meetingId":")" + id + R"(","oldLabel":")" + from + R"(","newLabel":")" + to + R"("})");
  };
  auto confirmed = [&] { return value("SELECT confirmed_speakers AS value FROM meetings"); };
  struct Step {
    const char* from;
    const char* to;
    const char* changed;
    const char* list;
  };
  // The steps build on each other, so their order matters: each list is the result of the steps
  // before it. Renaming "Anna" to "You" changes the two lines from the first step and removes
  // "Anna" from the list, but "You" is not added. "Remote" is not added either, so the last step
  // empties the list, which is stored as NULL.
  const Step steps[] = {
      {"Speaker A", "  Anna  ", "2", R"(["Anna"])"},
      {"Anna", " Anna", "0", R"(["Anna"])"},          // equal after trimming: nothing done
      {"Nobody", "   ", "0", R"(["Anna"])"},
      {"Ghost", "Ben", "0", R"(["Anna","Ben"])"},     // no row, list still rewritten
      {"Ghost2", "Anna", "0", R"(["Ben","Anna"])"},   // moved to the end, never twice
      {"Anna", "You", "2", R"(["Ben"])"},
      {"Ben", "Remote", "0", "NULL"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(rename(s.from, s.to), s.changed) << s.from << " -> " << s.to;
    EXPECT_EQ(confirmed(), s.list) << s.from << " -> " << s.to;
  }
  EXPECT_EQ(value("SELECT speaker AS value FROM transcripts WHERE transcript = 'c'"), "anna") << "case-sensitive";

  // Valid JSON that is not a list counts as an empty list. The rename replaces it instead of
  // failing.
  exec(pool(), "UPDATE meetings SET confirmed_speakers = '{\"not\":\"a list\"}'");
  EXPECT_EQ(rename("anna", "Cleo"), "1");
  EXPECT_EQ(confirmed(), R"(["Cleo"])");
}

TEST_F(EditCommands, text_and_speaker_updates_are_stored_as_given) {
  const std::string id = save("m", R"([{"id":"1","text":"helo","timestamp":"t"},{"id":"2","text":"b","timestamp":"t"}])");
  // The ids are looked up by text, since the commands need the ids in the database and not the "1"
  // and "2" handed to save.
  const std::string first = value("SELECT id AS value FROM transcripts WHERE transcript = 'helo'");
  const std::string second = value("SELECT id AS value FROM transcripts WHERE transcript = 'b'");
  EXPECT_EQ(answer("api_update_transcript_text", R"({"transcriptId":")" + first + R"(","newText":" hello "})"), "null");
  // Unlike titles of events or names of speakers, corrected text keeps its outer blanks.
  EXPECT_EQ(value("SELECT transcript AS value FROM transcripts WHERE id = '" + first + "'"), " hello ");
  auto hits = call("api_search_transcripts", R"({"query":"hello"})");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 1u) << "the corrected text is searchable";

  EXPECT_EQ(answer("api_update_transcript_speakers", R"({"updates":[]})"), "0");
  // Four pairs give 3: the unknown id is skipped without failing the rest, and the first line
  // counts twice because it is updated twice. Pairs apply in order, so its later value "You"
  // remains.
  EXPECT_EQ(answer("api_update_transcript_speakers",
                   R"({"updates":[[")" + first + R"(","Remote"],["nope","You"],[")" + second + R"(",""],[")" + first +
                       R"(","You"]]})"),
            "3");
  // `group_concat` leaves out NULL values, so the bar after "You" shows that the second line has a
  // stored speaker that is not NULL.
  EXPECT_EQ(value("SELECT group_concat(speaker, '|') AS value FROM (SELECT speaker FROM transcripts ORDER BY rowid)"),
            "You|");
  // Unlike a rename, this command leaves the confirmed list alone.
  EXPECT_EQ(value("SELECT coalesce(confirmed_speakers, 'NULL') AS value FROM meetings"), "NULL");
  EXPECT_EQ(answer("api_update_transcript_speakers", R"({"updates":[["only-one"]]})"),
            "error: invalid args `updates` for command `api_update_transcript_speakers`: invalid length 1, expected a "
            "tuple of size 2");
  (void)id;
}

TEST_F(EditCommands, edits_of_what_the_library_does_not_have_are_refused_by_name) {
  const std::string id = save("m", R"([{"id":"1","text":"kept","timestamp":"t","speaker":"A"}])");
  const std::string gone = save("gone", R"([{"id":"1","text":"gone","timestamp":"t"}])");
  // Read before the meeting is deleted, because its line cannot be found by text afterwards.
  const std::string gone_line = value("SELECT id AS value FROM transcripts WHERE transcript = 'gone'");
  // An answer starting with "{" is a success, as a refusal would start with "error: ".
  ASSERT_EQ(answer("api_delete_meeting", R"({"meetingId":")" + gone + R"("})").rfind("{", 0), 0u);
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // The edits are tried with ids that never existed and with ids of the deleted meeting, and both
  // must get the same kind of refusal.
  const Case cases[] = {
      {"api_update_transcript_text", R"({"transcriptId":"nope","newText":"x"})", "error: No transcript line with id nope"},
      {"api_update_transcript_text", R"({"transcriptId":")" + gone_line + R"(","newText":"x"})",
       "error: No transcript line with id " + gone_line},
      {"api_rename_meeting_speaker", R"({"meetingId":"nobody","oldLabel":"A","newLabel":"B"})", "error: No meeting with id nobody"},
      {"api_rename_meeting_speaker", R"({"meetingId":")" + gone + R"(","oldLabel":"A","newLabel":"B"})",
       "error: No meeting with id " + gone},
      // Reads keep their answer for a meeting the library does not have.
      {"api_get_meeting_notes", R"({"meetingId":"nobody"})", "null"},
      {"api_get_meeting_transcripts", R"({"meetingId":"nobody","limit":5,"offset":0})",
       R"({"transcripts":[],"total_count":0,"has_more":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), c.expected) << c.command << " " << c.args;
  // This reads the whole table, so it also shows that the deleted meeting's line is gone.
  EXPECT_EQ(value("SELECT group_concat(transcript || '/' || coalesce(speaker, ''), '|') AS value FROM transcripts"),
            "kept/A") << "nothing changed";
  // A rename that matches no line still writes the list of an existing meeting, so this checks
  // that the refused ones left no "B" in the remaining one.
  EXPECT_EQ(value("SELECT coalesce(confirmed_speakers, 'NULL') AS value FROM meetings WHERE id = '" + id + "'"), "NULL");
}

}  // namespace
}  // namespace vl::test
