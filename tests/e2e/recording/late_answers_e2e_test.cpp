// Stop with a transcription service that is slow, hung or cut off by the program's end, through
// the real program on the test sound server: Stop answers in seconds whatever the service does,
// every answer the service gives later becomes a line of the stored meeting, and what it never
// answers stays missing with its reason, for Transcribe again to fill.
#include <signal.h>

#include <cstdio>
#include <fstream>

#include <atomic>
#include <condition_variable>

#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

using Clock = std::chrono::steady_clock;

// Stop answers in about 3 s (the service's first 2 s, the final save); the bound only catches a
// Stop that waits for the service, with room for a loaded machine. bench/recording/late_answers.sh
// reports the times.
constexpr std::int64_t kStopBoundMs = 20000;

std::int64_t ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

std::string query_text(const std::filesystem::path& db, const std::string& sql, const std::string& value) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, value.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return out;
}

nlohmann::json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The transcript stretches of the folder's metadata.json.
std::vector<nlohmann::json> transcript_stretches(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> out;
  const auto metadata = read_json(folder / "metadata.json");
  if (metadata.is_object() && metadata.contains("missing"))
    for (const auto& s : metadata["missing"])
      if (s.value("what", "") == "transcript") out.push_back(s);
  return out;
}

bool any_with_reason(const std::vector<nlohmann::json>& stretches, const std::string& reason) {
  return std::any_of(stretches.begin(), stretches.end(),
                     [&](const nlohmann::json& s) { return s.value("reason", "") == reason; });
}

class LateAnswers : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    launch();
    recordings_ = work_ / "recordings";
    std::filesystem::create_directories(recordings_);
    ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings_.string()}})).is_object());
  }

  // Every request answered with the spoken text after `delay`.
  void service_answers_after(std::chrono::milliseconds delay) {
    cloud_.reply("POST", TranscriptionFake::kOpenAiPath,
                 FakeReply(200, nlohmann::json{{"text", kSpokenText}}.dump(), "application/json", {}, delay));
  }

  std::size_t asked() const { return cloud_.count("POST", TranscriptionFake::kOpenAiPath); }

  // Records `repeats` phrases into the microphone and presses Stop as the last one ends, once the
  // service has been asked; answers how long Stop took and the stored meeting's folder.
  std::int64_t record_and_stop(EventStream& events, int repeats, const std::string& name) {
    start(events, name);
    auto mic = play("mic_feed", phrases_file(work_, repeats));
    EXPECT_TRUE(mic);
    if (!mic) return -1;
    mic->wait(std::chrono::seconds(30 * repeats));
    for (int i = 0; i < 3000 && asked() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(asked(), 0u) << app_->log();
    const auto pressed = Clock::now();
    EXPECT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
        << app_->log();
    const auto took = ms_since(pressed);
    auto seen = events.until("recording-stopped", "recording-stopped", 60s);
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) folder_ = seen.back().second["folder_path"].get<std::string>();
    meeting_ = query_text(database(), "SELECT id FROM meetings WHERE folder_path = ?1", folder_.string());
    EXPECT_FALSE(meeting_.empty()) << "the meeting is in the library at once";
    return took;
  }

  std::int64_t lines() const {
    const auto n = query_text(database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1", meeting_);
    return n.empty() ? -1 : std::stoll(n);
  }

  // Waits until nothing of the recording is with the service any more (at most `limit`).
  bool settled(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!any_with_reason(transcript_stretches(folder_), "outstanding") &&
          app_->wait_for_log("late transcription", 0ms))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void slow_service_keeps_every_answer(std::chrono::milliseconds delay, int repeats) {
    service_answers_after(delay);
    EventStream events(*app_);
    const auto stop_ms = record_and_stop(events, repeats, "Slow service");
    const auto stopped = Clock::now();
    EXPECT_LT(stop_ms, kStopBoundMs) << app_->log();
    EXPECT_TRUE(app_->wait_for_log("are still with the transcription service", 0ms))
        << "the stop left answers outstanding";
    // Until every answer is in: each request takes the service's time, one after the other.
    ASSERT_TRUE(settled(delay * static_cast<int>(asked() + 2) + 60s)) << app_->log();
    const auto settle_ms = ms_since(stopped);
    const auto requests = asked();
    EXPECT_EQ(lines(), static_cast<std::int64_t>(requests)) << "a line for every request the service answered";
    EXPECT_TRUE(transcript_stretches(folder_).empty()) << read_json(folder_ / "metadata.json").dump();
    const auto file = read_json(folder_ / "transcripts.json");
    ASSERT_TRUE(file.is_object()) << "transcripts.json";
    EXPECT_EQ(file["segments"].size(), requests);
    for (std::size_t i = 1; i < file["segments"].size(); ++i)
      EXPECT_GE(file["segments"][i]["audio_start_time"].get<double>(),
                file["segments"][i - 1]["audio_start_time"].get<double>())
          << "each line at its own time";
    EXPECT_EQ(answer(call(*app_, "get_meeting_missing_stretches", {{"meetingId", meeting_}})), "200 []");
    EXPECT_EQ(app_->log().find("ZERO transcript chunks lost"), std::string::npos);
    EXPECT_EQ(app_->log().find("no data lost"), std::string::npos);
    std::printf("[ late    ] service %lld ms: stop %lld ms, %lld lines for %zu requests, settled %lld ms after stop\n",
                static_cast<long long>(delay.count()), static_cast<long long>(stop_ms), static_cast<long long>(lines()),
                requests, static_cast<long long>(settle_ms));
  }

  std::filesystem::path recordings_;
  std::filesystem::path folder_;
  std::string meeting_;
};

TEST_F(LateAnswers, a_service_answering_in_8_s_has_every_answer_kept_after_a_quick_stop) {
  slow_service_keeps_every_answer(8s, 3);
}

TEST_F(LateAnswers, a_service_answering_in_25_s_has_every_answer_kept_after_a_quick_stop) {
  slow_service_keeps_every_answer(25s, 2);
}

TEST_F(LateAnswers, a_hung_service_leaves_its_stretch_missing_after_the_answer_limit_for_transcribe_again) {
  service_answers_after(600s);
  EventStream events(*app_);
  const auto stop_ms = record_and_stop(events, 1, "Hung service");
  const auto stopped = Clock::now();
  EXPECT_LT(stop_ms, kStopBoundMs) << app_->log();
  // A speech server sends nothing until its whole answer is written: it is waited for minutes
  // (two, and ten seconds more for each second of the piece) from the request, which went out
  // before the stop.
  ASSERT_TRUE(settled(480s)) << app_->log();
  const auto settle_ms = ms_since(stopped);
  const auto stretches = transcript_stretches(folder_);
  ASSERT_FALSE(stretches.empty());
  // The request under way ran out of time; what was still queued was not sent to a service that
  // had stopped answering.
  EXPECT_TRUE(any_with_reason(stretches, "timed_out")) << nlohmann::json(stretches).dump();
  for (const auto& s : stretches) EXPECT_TRUE(s["reason"] == "timed_out" || s["reason"] == "stalled") << s.dump();
  auto listed = body(call(*app_, "get_meeting_missing_stretches", {{"meetingId", meeting_}}));
  ASSERT_FALSE(listed.empty());
  for (const auto& s : listed) EXPECT_TRUE(s["reason"] == "timed_out" || s["reason"] == "stalled") << s.dump();
  EXPECT_EQ(app_->log().find("ZERO transcript chunks lost"), std::string::npos);
  std::printf("[ late    ] hung service: stop %lld ms, %lld lines, stretch missing %lld ms after stop\n",
              static_cast<long long>(stop_ms), static_cast<long long>(lines()), static_cast<long long>(settle_ms));

  // The service is back: Transcribe again fills the stretch.
  cloud_.openai_answers(kSpokenText);
  ASSERT_EQ(answer(call(*app_, "start_retranscription_command",
                        {{"meetingId", meeting_}, {"language", nullptr}, {"model", nullptr}, {"provider", "customEndpoint"}}))
                .substr(0, 3),
            "200");
  auto done = events.until("retranscription-complete", "retranscription-", 180s);
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(done.back().first, "retranscription-complete") << done.back().second.dump();
  EXPECT_GT(lines(), 0);
  EXPECT_EQ(answer(call(*app_, "get_meeting_missing_stretches", {{"meetingId", meeting_}})), "200 []");
}

// The program closed, or killed, while an answer is outstanding: its exit is bounded and the
// stretch is missing at the next start with the reason that the program closed first.
class ClosedWithAnswersOutstanding : public LateAnswers {
 protected:
  void close_before_the_answer(bool killed) {
    service_answers_after(600s);
    EventStream events(*app_);
    const auto stop_ms = record_and_stop(events, 1, killed ? "Killed" : "Closed");
    EXPECT_LT(stop_ms, kStopBoundMs) << app_->log();
    ASSERT_TRUE(any_with_reason(transcript_stretches(folder_), "outstanding"))
        << "named before the answer comes, so that a crash leaves it named";
    const auto quit = Clock::now();
    if (killed) {
      ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
      app_->stop();
    } else {
      EXPECT_EQ(app_->stop(), 0) << app_->log();
    }
    const auto exit_ms = ms_since(quit);
    if (!killed) {
      // Well within the program's own exit bound: the request under way is abandoned at once.
      EXPECT_LT(exit_ms, 5000) << app_->log();
      const auto stretches = transcript_stretches(folder_);
      ASSERT_FALSE(stretches.empty());
      for (const auto& s : stretches) EXPECT_EQ(s["reason"], "closed") << s.dump();
    }
    const auto kept = lines();
    // A killed program could not remove its bridge file; the next one writes its own.
    std::filesystem::remove(app_->bridge_file());

    RunningApp::Options options;
    options.reuse_dir = app_->dir();
    RunningApp again(options);
    ASSERT_TRUE(again.ready()) << again.log();
    auto listed = body(call(again, "get_meeting_missing_stretches", {{"meetingId", meeting_}}));
    ASSERT_FALSE(listed.empty()) << again.log();
    for (const auto& s : listed) EXPECT_EQ(s["reason"], "closed") << s.dump();
    std::printf("[ late    ] program %s while an answer was outstanding: stop %lld ms, exit %lld ms, %lld lines\n",
                killed ? "killed" : "closed", static_cast<long long>(stop_ms), static_cast<long long>(exit_ms),
                static_cast<long long>(kept));
  }
};

TEST_F(ClosedWithAnswersOutstanding, on_sigterm_the_exit_is_bounded_and_the_stretch_named_closed) {
  close_before_the_answer(false);
}

TEST_F(ClosedWithAnswersOutstanding, after_a_kill_the_stretch_marked_outstanding_reads_as_closed) {
  close_before_the_answer(true);
}

// A transcription service whose answers wait until the test opens the gate.
class GatedService : public TranscriptionFake {
 public:
  ~GatedService() override {
    open();
    stop();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t arrived() const { return arrived_.load(); }

 protected:
  std::optional<FakeReply> answer_first(const RecordedRequest& request) const override {
    if (request.path != kOpenAiPath) return std::nullopt;
    ++arrived_;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  mutable std::atomic<std::size_t> arrived_{0};
};

// The disk fills after the stop, while every answer is still with the service: each answer that
// comes is held in memory and named as held, and once there is room each is written, to the
// library and to transcripts.json, and nothing is named missing any more.
class LateAnswersOnAFullDisk : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    disk_ = std::make_unique<faults::SmallDisk>(work_ / "disk", "96m");
    if (!disk_->skipped().empty()) GTEST_SKIP() << disk_->skipped();
    service_.openai_answers(kSpokenText);
    // The library and the recordings on the one small disk.
    std::filesystem::create_directories(disk_->path() / "appdata");
    db_ = disk_->path() / "appdata" / "meeting_minutes.sqlite";
    RunningApp::Options options;
    options.env = {{"VANTIRO_DATA_DIR", (disk_->path() / "appdata").string()}};
    app_ = std::make_unique<RunningApp>(options);
    ASSERT_TRUE(app_->ready()) << app_->log();
    ASSERT_EQ(answer(app_->call("initialize_fresh_database")), "200 null") << app_->log();
    nlohmann::json endpoint = {{"endpoint", service_.openai_endpoint()}, {"api_key", "sk-meeting-test"},
                               {"model", "whisper-1"}, {"protocol", "openai"}, {"extra_headers", nullptr}};
    exec_on_file(db_,
                 "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                 "customTranscriptConfig = ?1 WHERE id = '1'",
                 endpoint.dump());
    recordings_ = disk_->path() / "recordings";
    std::filesystem::create_directories(recordings_);
    ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings_.string()}})).is_object());
  }
  void TearDown() override {
    if (app_) app_->stop();
    app_.reset();
  }

  std::string meeting_lines(const std::string& meeting) const {
    return query_text(db_, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1", meeting);
  }

  std::unique_ptr<faults::SmallDisk> disk_;
  std::filesystem::path db_;
  GatedService service_;
  std::filesystem::path recordings_;
};

TEST_F(LateAnswersOnAFullDisk, answers_that_come_while_the_disk_is_full_are_held_named_and_written_once_there_is_room) {
  EventStream events(*app_);
  start(events, "Full disk answers");
  // Short enough that no request waits at the gate for the service's stall bound.
  auto mic = play("mic_feed", phrases_file(work_, 1));
  ASSERT_TRUE(mic);
  mic->wait(std::chrono::seconds(90));
  for (const auto until = Clock::now() + 60s; service_.arrived() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(service_.arrived(), 0u) << app_->log();
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();
  auto seen = events.until("recording-stopped", "recording-stopped", 60s);
  ASSERT_FALSE(seen.empty());
  const std::filesystem::path folder = seen.back().second["folder_path"].get<std::string>();
  const std::string meeting = query_text(db_, "SELECT id FROM meetings WHERE folder_path = ?1", folder.string());
  ASSERT_FALSE(meeting.empty()) << app_->log();
  ASSERT_TRUE(app_->wait_for_log("are still with the transcription service", 0ms)) << app_->log();
  const std::string before = meeting_lines(meeting);

  disk_->fill();
  service_.open();
  auto stretches = [&] { return body(call(*app_, "get_meeting_missing_stretches", {{"meetingId", meeting}})); };
  auto with_reason = [](const nlohmann::json& list, const std::string& reason) {
    std::size_t n = 0;
    for (const auto& s : list) n += s.value("reason", "") == reason;
    return n;
  };
  // At least one answer came and is held, named as such while the program runs.
  nlohmann::json listed;
  for (const auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(100ms))
    if (with_reason(listed = stretches(), "held") > 0) break;
  ASSERT_GT(with_reason(listed, "held"), 0u) << listed.dump() << app_->log();
  EXPECT_EQ(with_reason(listed, "closed"), 0u) << listed.dump();
  const std::size_t held = with_reason(listed, "held");
  EXPECT_EQ(meeting_lines(meeting), before) << "nothing could be written";

  disk_->empty();
  for (const auto until = Clock::now() + 180s; Clock::now() < until; std::this_thread::sleep_for(100ms))
    if ((listed = stretches()).empty() && app_->wait_for_log("late transcription", 0ms)) break;
  EXPECT_EQ(listed, nlohmann::json::array()) << app_->log();
  const std::size_t answered = service_.count("POST", TranscriptionFake::kOpenAiPath);
  EXPECT_EQ(meeting_lines(meeting), std::to_string(answered)) << "a line for every answer\n" << app_->log();
  const auto file = read_json(folder / "transcripts.json");
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["segments"].size(), answered);
  EXPECT_TRUE(transcript_stretches(folder).empty()) << read_json(folder / "metadata.json").dump();
  EXPECT_TRUE(app_->wait_for_log("held answers are written now", 0ms)) << app_->log();
  std::printf("[ late    ] full disk after the stop: %zu answers, %zu held at once, %s lines kept\n", answered, held,
              meeting_lines(meeting).c_str());
}

}  // namespace
}  // namespace vl::test::meeting
