// Quitting the real program while a recording, a summary job and a model download run at once,
// the summary's model peer and the download's file server both stalled: the program exits within
// five seconds, the recording is saved, and the summary and the download end as cancelled.
#include <cstdio>
#include <future>

#include "e2e/recording/meeting_rig.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "integration/parakeet_engine/file_server.hpp"

namespace vl::test::meeting {
namespace {

std::string query_one(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // Finalizing comes before closing because sqlite3_close refuses a connection with open
    // statements; after a failed prepare the pointer is null and this does nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return out;
}

class QuitWhileBusy : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    // The 120 s lie far beyond the five-second limit, so a quit that waited for this answer would
    // fail the test.
    ollama_.reply("POST", "/api/chat", {200, wire::ollama_chat("# Late"), "application/json", {}, 120s});
    models_.put("/ggml-tiny.bin", {std::string(4 << 20, 'm'), FileServer::Mode::stall});
    RunningApp::Options options;
    // Both fakes are set up before launch() because the program gets their addresses through its
    // environment, which is fixed when it starts.
    options.env = {{"VANTIRO_OLLAMA_ENDPOINT", ollama_.url()}, {"VANTIRO_WHISPER_MODEL_URL", models_.base()}};
    launch(std::move(options));
  }

  FakeServer ollama_;
  FileServer models_;
};

TEST_F(QuitWhileBusy, exits_within_five_seconds_saving_the_recording_and_cancelling_the_summary_and_the_download) {
  const auto recordings = work_ / "recordings";
  std::filesystem::create_directories(recordings);
  // A fresh folder, set before the recording starts, lets the test later expect exactly one entry
  // in it.
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings.string()}})).is_object());
  exec_on_file(database(),
               "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?1, 'Q', "
               "'2026-03-05T10:00:00+00:00', '2026-03-05T10:00:00+00:00')",
               "quit-1");

  EventStream events(*app_);
  start(events, "Busy quit");
  auto mic = play("mic_feed", phrases_file(work_, 1));
  ASSERT_TRUE(mic);
  // Quitting only after speech has come through gives the recording audio to save, which the
  // length check below relies on.
  events.until("transcript-update", "transcript-update", 30s);

  auto summary = call(*app_, "api_process_transcript",
                      {{"text", "Anna: We ship on Friday."}, {"model", "ollama"}, {"modelName", "llama"}, {"meetingId", "quit-1"}});
  ASSERT_EQ(answer(summary).substr(0, 3), "200");
  // Runs on its own thread because the answer comes only as the program closes; waiting for it
  // here would block the test before the quit.
  auto download = std::async(std::launch::async, [&] { return answer(call(*app_, "whisper_download_model", {{"modelName", "tiny"}})); });
  // Polls for up to about 10 s (2000 rounds of 5 ms) until both servers have their request, so the
  // quit meets work that is really under way.
  for (int i = 0; i < 2000 && (ollama_.count("POST", "/api/chat") == 0 || models_.requests().empty()); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ollama_.count("POST", "/api/chat"), 1u) << app_->log();
  ASSERT_EQ(models_.requests().size(), 1u) << app_->log();
  // Seeing PENDING first proves that the "cancelled" read after the exit was set in between.
  ASSERT_EQ(query_one(database(), "SELECT status FROM summary_processes WHERE meeting_id = 'quit-1'"), "PENDING");
  ASSERT_EQ(answer(app_->call("is_recording")), "200 true");

  // The clock spans stop() alone; the slower file checks come after the reading.
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(app_->stop(), 0) << app_->log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  RecordProperty("quit_ms", std::to_string(took.count()));
  std::printf("[ quit    ] recording with a summary and a download: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s) << app_->log();

  // The recording: one meeting folder, joined and completed.
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(recordings)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  // media_seconds() gives -1 when ffprobe prints nothing, so an unreadable file fails here too.
  EXPECT_GT(media_seconds(folders[0] / "audio.mp4"), 1.0);
  std::ifstream metadata_file(folders[0] / "metadata.json");
  EXPECT_EQ(nlohmann::json::parse(metadata_file)["status"], "completed");
  EXPECT_FALSE(std::filesystem::exists(folders[0] / ".checkpoints"));

  // The summary and the download: cancelled, neither finished nor left behind.
  EXPECT_EQ(query_one(database(), "SELECT status FROM summary_processes WHERE meeting_id = 'quit-1'"), "cancelled");
  // The page's call is answered as the program closes; the download itself ended as cancelled.
  EXPECT_EQ(download.get(), R"(422 "The program is closing")");
  // Matching part of the name also finds a partial download stored with an added prefix or suffix.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app_->dir()))
    EXPECT_EQ(entry.path().filename().string().find("ggml-tiny"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vl::test::meeting
