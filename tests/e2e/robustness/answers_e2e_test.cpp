// What the running program answers where it used to answer something else than what happened:
// edits of a meeting that does not exist, a segment that repeats a key, an import whose title is
// longer than a file name, and a summary stored while the program closes.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <future>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"
#include "fakes/transcription_fake.hpp"
#include "support/stall_guard.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path library_of(const RunningApp& app) { return app.dir() / "appdata" / "meeting_minutes.sqlite"; }

// A meeting saved as the page saves a transcript; its id.
std::string saved_meeting(const RunningApp& app) {
  auto saved = body(app.call("api_save_transcript",
                             nlohmann::json{{"meetingTitle", "Budget review"},
                                            {"transcripts", {{{"id", "a"}, {"text", "Hello"}, {"timestamp", "00:00:01"}}}}}
                                 .dump()));
  return saved.is_object() ? saved.value("meeting_id", "") : "";
}

// The program on a new library holding one meeting, `id`.
class AnswersOnAMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
    id = saved_meeting(app);
    ASSERT_FALSE(id.empty());
  }
  RunningApp app;
  std::string id;
};

TEST_F(AnswersOnAMeeting, edits_of_a_meeting_that_does_not_exist_say_so) {
  const std::pair<std::string, nlohmann::json> edits[] = {
      {"api_set_meeting_participants", {{"participants", {"Anna", "Ben"}}}},
      {"api_set_meeting_calendar_event", {{"eventKey", "event-1"}, {"meetingLink", "https://meet.example/abc"}}},
      {"api_set_meeting_calendar_event", {{"eventKey", nullptr}}},
  };
  for (const auto& [command, args] : edits) {
    nlohmann::json unknown = args, known = args;
    unknown["meetingId"] = "no-such-meeting";
    known["meetingId"] = id;
    EXPECT_EQ(answer(app.call(command, unknown.dump())), R"(422 "No meeting with id no-such-meeting")") << command;
    EXPECT_EQ(app.call(command, known.dump())->status, 200) << command;
  }
}

// A key a segment repeats reaches the command only as the later value; the call's text still has
// both, and the save is refused by the key's name. A repeat of a key the segment does not read is
// skipped like the key itself.
TEST_F(AnswersOnAMeeting, a_segment_that_repeats_a_key_is_refused_by_its_name) {
  const std::pair<std::string, std::string> calls[] = {
      {R"({"meetingTitle":"t","transcripts":[{"id":"a","text":"one","text":"two","timestamp":"x"}]})",
       R"(422 "Invalid transcript data format: duplicate field `text`. Please check the data structure.")"},
      {R"({"meetingTitle":"t","transcripts":[{"id":"a","text":"one","timestamp":"x"},)"
       R"({"id":"b","speaker":null,"text":"b","timestamp":"y","speaker":"You"}]})",
       R"(422 "Invalid transcript data format: duplicate field `speaker`. Please check the data structure.")"},
  };
  for (const auto& [call, expected] : calls) EXPECT_EQ(answer(app.call("api_save_transcript", call)), expected) << call;
  const auto kept = app.call("api_save_transcript",
                             R"({"meetingTitle":"t","transcripts":[{"id":"a","text":"one","is_partial":1,)"
                             R"("is_partial":2,"timestamp":"x"}]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
}

// An import titled past what a file name holds: its folder's name is shortened, never inside a
// letter and without the title's bidirectional controls, and the meeting keeps the whole title.
TEST(Answers, an_import_titled_longer_than_a_file_name_keeps_its_title) {
  TranscriptionFake cloud;
  cloud.openai_answers("and so my fellow americans");
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
  const nlohmann::json endpoint = {{"endpoint", cloud.openai_endpoint()}, {"api_key", "sk-import-test"},
                                   {"model", "whisper-1"},                 {"protocol", "openai"},
                                   {"extra_headers", nullptr}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(library_of(app).c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* set = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                                   "customTranscriptConfig = ?1 WHERE id = '1'", -1, &set, nullptr), SQLITE_OK);
  sqlite3_bind_text(set, 1, endpoint.dump().c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(set), SQLITE_DONE);
  sqlite3_finalize(set);
  sqlite3_close(db);
  TempDir recordings;
  ASSERT_EQ(app.call("set_recordings_folder", nlohmann::json{{"folder", recordings.path().string()}}.dump())->status, 200);

  std::string title = "\u202E";
  while (title.size() < 290) title += "R\u00E9union trimestrielle ";
  title += "\u2066fin\u2069";
  ASSERT_GT(title.size(), 255u);
  const std::string file = sample("jfk.wav").string();
  ASSERT_EQ(app.call("validate_audio_file_command", nlohmann::json{{"path", file}}.dump())->status, 200) << app.log();
  EventStream events(app);
  EXPECT_EQ(answer(app.call("start_import_audio_command", nlohmann::json{{"sourcePath", file},
                                                                           {"title", title},
                                                                           {"provider", "customEndpoint"},
                                                                           {"model", "whisper-1"}}
                                                                .dump())),
            R"(200 {"message":"Import started"})");
  nlohmann::json outcome;
  std::string outcome_name;
  const auto deadline = std::chrono::steady_clock::now() + 60s * kStallFactor;
  while (outcome_name.empty() && std::chrono::steady_clock::now() < deadline)
    for (const auto& [name, payload] : events.until("import-complete", "import-", 5s))
      if (name == "import-complete" || name == "import-error") outcome_name = name, outcome = payload;
  ASSERT_EQ(outcome_name, "import-complete") << outcome.dump() << app.log();
  EXPECT_EQ(outcome.value("title", ""), title);
  auto meeting = body(app.call("api_get_meeting", nlohmann::json{{"meetingId", outcome["meeting_id"]}}.dump()));
  EXPECT_EQ(meeting.value("title", ""), title);
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(recordings.path())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  const std::string name = folders[0].filename().string();
  std::printf("a %zu-byte title imports into a %zu-byte folder name\n", title.size(), name.size());
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.find("\u202E"), std::string::npos) << name;
  EXPECT_EQ(name.find("\u2066"), std::string::npos) << name;
  EXPECT_EQ(name.rfind("R\u00E9union trimestrielle", 0), 0u) << name;
}

// The library held by the test while the program stores a summary, so that the store is still
// under way when the program is told to close; once the exit began the test lets it go.
TEST_F(AnswersOnAMeeting, a_summary_stored_as_the_program_closes_is_answered_as_stored) {
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(library_of(app).c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(lock);
  auto stored = std::async(std::launch::async, [&] {
    return answer(app.call("api_save_meeting_summary",
                           nlohmann::json{{"meetingId", id}, {"summary", {{"markdown", "Stored at the close"}}}}.dump()));
  });
  EXPECT_TRUE(app.wait_for_log("api_save_meeting_summary (native) called")) << app.log();
  ::kill(app.pid(), SIGTERM);
  EXPECT_TRUE(app.wait_for_log("Application exiting")) << app.log();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  const std::string answered = stored.get();
  app.wait_exit(30s);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(library_of(app).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT result FROM summary_processes WHERE meeting_id = ?1", -1, &read, nullptr), SQLITE_OK);
  sqlite3_bind_text(read, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string result;
  if (sqlite3_step(read) == SQLITE_ROW && sqlite3_column_text(read, 0))
    result = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
  sqlite3_finalize(read);
  sqlite3_close(db);
  std::printf("the summary stored as the program closed: answered %s, stored %s\n", answered.c_str(), result.c_str());
  // The answer says what happened: stored and answered so, or answered closing and not stored.
  if (result.find("Stored at the close") != std::string::npos)
    EXPECT_EQ(answered, R"(200 {"message":"Meeting summary saved successfully"})");
  else
    EXPECT_EQ(answered, R"(422 "The program is closing")");
  EXPECT_NE(result.find("Stored at the close"), std::string::npos) << "a store under way as the exit begins ends";
}

}  // namespace
}  // namespace vl::test
