#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/bridge/running_app.hpp"

namespace vl::test {
namespace {

// The answer as "<status> <body>".
std::string answer(const httplib::Result& res) {
  // A result without a response must not be dereferenced. The fixed text makes a comparison fail
  // readably instead.
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

// The answer read with its keys in the order they were written.
nlohmann::ordered_json body(const httplib::Result& res) {
  // The check is non-fatal because a fatal one cannot be used in a function that returns a value.
  // On failure the caller gets a JSON null, whose size is 0.
  EXPECT_TRUE(res && res->status == 200) << answer(res);
  return res && res->status == 200 ? nlohmann::ordered_json::parse(res->body) : nlohmann::ordered_json();
}

// Runs SQL on the program's database file from outside, as another writer would.
void exec_on_file(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The program has the same file open, so a lock is waited for up to five seconds instead of
  // failing at once.
  sqlite3_busy_timeout(handle, 5000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // The message belongs to SQLite's allocator and must be freed by it. On success it is null, and
  // freeing null does nothing.
  sqlite3_free(message);
  sqlite3_close(handle);
}

class MeetingsOverBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_.path());
    // The script appends its first argument and a line break to the file "opened". The stream is a
    // temporary, so the script is written and closed at the end of this statement, before the
    // program can run it.
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (bin_ / "opened").string() << "'\n";
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    app_ = std::make_unique<RunningApp>(RunningApp::Options{
        .env = {{"PATH", bin_.path().string() + ":/usr/bin:/bin"}}, .args = {}, .wait_for_bridge = true});
    ASSERT_TRUE(app_->ready()) << app_->log();
    ASSERT_EQ(answer(app_->call("initialize_fresh_database")), "200 null") << app_->log();
  }

  httplib::Result call(const std::string& command, const nlohmann::json& args) {
    return app_->call(command, args.dump());
  }
  std::filesystem::path database() const { return app_->dir() / "appdata" / "meeting_minutes.sqlite"; }

  // Members are destroyed in reverse order, so app_ goes before the folder that holds the script
  // it may run.
  TempDir bin_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(MeetingsOverBridge, a_saved_meeting_is_listed_found_corrected_annotated_and_deleted) {
  std::filesystem::create_directories(app_->dir() / "rec");
  // The second segment omits confidence and is_partial, and the first gives its start as an
  // integer, so both forms must be accepted.
  auto saved = body(call("api_save_transcript",
                         {{"meetingTitle", "Budget review"},
                          {"transcripts",
                           {{{"id", "a"}, {"text", "We approve the marketing budget today"}, {"timestamp", "00:00:01"},
                             {"audio_start_time", 1}, {"audio_end_time", 4.5}, {"speaker", "Speaker 1"},
                             {"confidence", 0.9}, {"is_partial", false}},
                            {{"id", "b"}, {"text", "Next item is hiring"}, {"timestamp", "00:00:05"},
                             {"audio_start_time", 5.0}, {"audio_end_time", 7.0}, {"speaker", "Speaker 2"}}}},
                          {"folderPath", (app_->dir() / "rec").string()}}));
  const std::string id = saved.value("meeting_id", "");
  EXPECT_EQ(saved.dump(), R"({"meeting_id":")" + id + R"(","message":"Transcript saved successfully","status":"success"})");

  auto listed = body(call("api_get_meetings", nlohmann::json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // The duration is the latest segment end, 7.0. It is neither the span from the first start, 6.0,
  // nor the sum of the segments, 5.5.
  EXPECT_EQ(listed[0]["duration_seconds"], 7.0);
  EXPECT_EQ(listed[0]["speaker_count"], 2);

  // The start of a word is enough to match. The title contains it too, yet the meeting appears
  // once.
  auto hits = body(call("api_search_transcripts", {{"query", "budg"}}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dump(), R"({"id":")" + id + R"(","title":"Budget review",)"
                            R"("matchContext":"We approve the marketing budget today","timestamp":"00:00:01"})");

  auto details = body(call("api_get_meeting", {{"meetingId", id}}));
  // The row's id is read back from the stored meeting, not assumed to be the "a" that was sent.
  const std::string first_row = details["transcripts"][0]["id"];
  EXPECT_EQ(answer(call("api_update_transcript_text", {{"transcriptId", first_row}, {"newText", "We approve it"}})),
            "200 null");
  // The answer 1 fits the one segment labelled Speaker 2. The blanks around the new name are
  // trimmed, as the later read shows.
  EXPECT_EQ(answer(call("api_rename_meeting_speaker", {{"meetingId", id}, {"oldLabel", "Speaker 2"}, {"newLabel", " Ben "}})),
            "200 1");
  EXPECT_EQ(answer(call("api_save_meeting_notes", {{"meetingId", id}, {"notesMarkdown", "- follow up"}})), "200 null");

  details = body(call("api_get_meeting", {{"meetingId", id}}));
  EXPECT_EQ(details["transcripts"][0]["text"], "We approve it");
  EXPECT_EQ(details["transcripts"][1]["speaker"], "Ben");
  auto notes = body(call("api_get_meeting_notes", {{"meetingId", id}}));
  EXPECT_EQ(notes["notes_markdown"], "- follow up");
  EXPECT_EQ(body(call("api_search_transcripts", {{"query", "marketing"}})).size(), 0u) << "the old text left the index";

  EXPECT_EQ(answer(call("api_delete_meeting", {{"meetingId", id}})),
            R"(200 {"message":"Meeting deleted successfully","status":"success"})");
  // After the deletion each read answers with an empty result, not an error.
  EXPECT_EQ(answer(call("api_get_meetings", nlohmann::json::object())), "200 []");
  EXPECT_EQ(answer(call("api_get_meeting_notes", {{"meetingId", id}})), "200 null");
  EXPECT_EQ(answer(call("api_search_transcripts", {{"query", "hiring"}})), "200 []");
  EXPECT_EQ(answer(call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 10}, {"offset", 0}})),
            R"(200 {"transcripts":[],"total_count":0,"has_more":false})");
}

TEST_F(MeetingsOverBridge, a_failing_segment_insert_rolls_the_whole_meeting_back) {
  // The trigger needs the transcripts table, so it is added after the fixture has set up the
  // database. It lets "one" and "two" in and aborts on "three", so there is work to undo.
  exec_on_file(database(), "CREATE TRIGGER refuse_third BEFORE INSERT ON transcripts WHEN new.transcript = 'three' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  nlohmann::json segments = nlohmann::json::array();
  for (const char* text : {"one", "two", "three", "four"}) segments.push_back({{"id", text}, {"text", text}, {"timestamp", "t"}});
  auto res = call("api_save_transcript", {{"meetingTitle", "Doomed"}, {"transcripts", segments}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(res->body.find("Failed to save transcript: "), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("refused by test"), std::string::npos) << res->body;
  EXPECT_EQ(answer(call("api_get_meetings", nlohmann::json::object())), "200 []");
  // The segment "one" was inserted before the refusal, so finding nothing shows that the search
  // index was rolled back too.
  EXPECT_EQ(answer(call("api_search_transcripts", {{"query", "one"}})), "200 []");
}

TEST_F(MeetingsOverBridge, only_web_and_mail_links_reach_the_desktop) {
  EXPECT_EQ(answer(call("open_external_url", {{"url", "file:///etc/passwd"}})),
            R"(422 "Failed to open URL: only http, https and mailto links can be opened")");
  EXPECT_EQ(answer(call("open_external_url", {{"url", "https://meet.example/abc"}})), "200 null");
  // The opener runs on its own after the answer.
  std::string opened;
  // Polls for up to ten seconds, 1,000 times 10 ms. Until the script has run the file does not
  // exist, and reading the unopened stream just gives an empty string.
  for (int i = 0; i < 1000 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(bin_ / "opened");
    opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Comparing the whole file also shows that the refused file link never got to the opener.
  EXPECT_EQ(opened, "https://meet.example/abc\n");
}

}  // namespace
}  // namespace vl::test
