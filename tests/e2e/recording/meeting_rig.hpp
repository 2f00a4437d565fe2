#pragma once
// The real program on the test sound server with its transcription going to the loopback cloud
// speech service (OpenAI style), and the tools around it: playing phrases, probing media files.
// Header-only: the end-to-end tests and the recording benchmark share it.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "fakes/transcription_fake.hpp"

namespace vl::test::meeting {

using namespace std::chrono_literals;

constexpr const char* kMicrophone = "VirtualMic (input)";
constexpr const char* kSystem = "MeetSink (output)";
constexpr const char* kSpokenText = "the quarterly budget review is on track";

inline std::string answer(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

inline nlohmann::json body(const httplib::Result& res) {
  EXPECT_TRUE(res && res->status == 200) << answer(res);
  return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
}

inline httplib::Result call(const RunningApp& app, const std::string& command, const nlohmann::json& args) {
  return app.call(command, args.dump());
}

inline void exec_on_file(const std::filesystem::path& db, const std::string& sql, const std::string& text) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
  sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(handle);
  EXPECT_EQ(sqlite3_changes(handle), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
}

// The row the interface stores for one "transcript-update" payload.
inline nlohmann::json transcript_row(const nlohmann::json& update) {
  return {{"id", "seg_" + std::to_string(update["sequence_id"].get<std::uint64_t>())},
          {"text", update["text"]},
          {"timestamp", update["timestamp"]},
          {"audio_start_time", update["audio_start_time"]},
          {"audio_end_time", update["audio_end_time"]},
          {"speaker", update["speaker"]},
          {"confidence", update["confidence"]},
          {"is_partial", update["is_partial"]}};
}

// Runs a tool and gives its standard output.
inline std::string run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.timeout = 60s;
  auto r = process::run(c);
  EXPECT_TRUE(r.ok() && r->success()) << program << ": " << (r.ok() ? r->err : r.error_text());
  return r.ok() ? r->out : std::string();
}

inline double media_seconds(const std::filesystem::path& file) {
  auto out = run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  return out.empty() ? -1.0 : std::stod(out);
}

// `repeats` copies of the JFK sample, each with lead and tail silence, as 16 kHz mono.
inline std::filesystem::path phrases_file(const TempDir& dir, int repeats) {
  auto out = dir / "phrases.wav";
  run_tool("sox", {sample("jfk.wav").string(), "-r", "16000", "-c", "1", "-b", "16", out.string(), "pad", "0.5", "2.5",
                   "repeat", std::to_string(repeats - 1)});
  return out;
}

// A program called `name` (a copy of pacat) that records from the test microphone until it is
// killed: a meeting app starting a call, as the program's detection sees it.
inline std::unique_ptr<process::Child> fake_meeting_app(const TempDir& dir, const std::string& name) {
  const auto pacat = process::find_program("pacat");
  EXPECT_TRUE(pacat.ok()) << (pacat.ok() ? "" : pacat.error_text());
  if (!pacat.ok()) return nullptr;
  const auto program = dir / name;
  std::filesystem::copy_file(*pacat, program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  process::Command c;
  c.program = program.string();
  c.args = {"--record", "-d", "virtual_mic", "/dev/null"};
  auto child = process::Child::spawn(c);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error_text());
  return child.ok() ? std::move(child).value() : nullptr;
}

inline std::unique_ptr<process::Child> play(const std::string& sink, const std::filesystem::path& file) {
  process::Command c;
  c.program = "paplay";
  c.args = {"-d", sink, file.string()};
  auto child = process::Child::spawn(c);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error_text());
  return child.ok() ? std::move(child).value() : nullptr;
}

// The program started on the test sound server, with a database whose transcription goes to
// the cloud fake in the OpenAI style.
class MeetingRig {
 public:
  // Starts the program (with `options`) and points its transcription at the fake; ready() tells
  // whether it worked.
  void launch(RunningApp::Options options = {}) {
    cloud_.openai_answers(kSpokenText);
    app_ = std::make_unique<RunningApp>(std::move(options));
    ASSERT_TRUE(app_->ready()) << app_->log();
    ASSERT_EQ(answer(app_->call("initialize_fresh_database")), "200 null") << app_->log();
    nlohmann::json endpoint = {{"endpoint", cloud_.openai_endpoint()}, {"api_key", "sk-meeting-test"},
                               {"model", "whisper-1"},                 {"protocol", "openai"},
                               {"extra_headers", nullptr}};
    exec_on_file(database(),
                 "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                 "customTranscriptConfig = ?1 WHERE id = '1'",
                 endpoint.dump());
  }

  bool ready() const { return app_ && app_->ready(); }
  std::filesystem::path database() const { return app_->dir() / "appdata" / "meeting_minutes.sqlite"; }

  void start(EventStream& events, const std::string& meeting) {
    ASSERT_EQ(answer(call(*app_, "start_recording_with_devices_and_meeting",
                          {{"micDeviceName", kMicrophone}, {"systemDeviceName", kSystem}, {"meetingName", meeting}})),
              "200 null")
        << app_->log();
    auto started = events.until("recording-started", "recording-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second["devices"], nlohmann::json::array({kMicrophone, kSystem}));
  }

 protected:
  TempDir work_;
  TranscriptionFake cloud_;
  std::unique_ptr<RunningApp> app_;
};

}  // namespace vl::test::meeting
