// No meeting is ever lost: the program's own assembly, called over an in-process bridge with no
// page connected, records on the test sound server with its transcription going to the loopback
// cloud speech service, and every way a recording stops leaves exactly one meeting with every
// segment of transcripts.json; the page's save that follows changes nothing. Recordings that no
// meeting holds at start-up are offered once, and never again after their meeting is deleted.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "app/exit_path.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "fakes/transcription_fake.hpp"
#include "recording/auto_stop_watcher.hpp"
#include "recording/recording_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_pool.hpp"
#include "shell/bridge.hpp"
#include "support/app_events.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr const char* kMicrophone = "VirtualMic (input)";
constexpr const char* kSystem = "MeetSink (output)";
constexpr const char* kSpoken = "and so my fellow americans";

nlohmann::json read_json(const fsys::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

std::string run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.timeout = 60s;
  auto r = process::run(c);
  EXPECT_TRUE(r.ok() && r->success()) << program << ": " << (r.ok() ? r->err : r.error_text());
  return r.ok() ? r->out : std::string();
}

// Rows of one query on the program's database file, each column as text ("" for NULL).
std::vector<std::vector<std::string>> query(const fsys::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

void exec(const fsys::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(handle);
}

// The program's folders in a temporary home: data, resources with the voice-activity model, and
// the user's Music folder, which holds the default recordings folder.
struct Home {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv music{"XDG_MUSIC_DIR", (dir / "home" / "Music").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  ScopedEnv resources{"VANTIRO_RESOURCE_DIR", (dir / "resources").string()};

  Home() {
    for (const char* d : {"home/Music", "config", "data", "resources/models"}) fsys::create_directories(dir / d);
    fsys::copy_file(third_party() / "silero-vad" / "silero_vad_v5.onnx",
                    dir / "resources" / "models" / "silero_vad_v5.onnx");
  }
  fsys::path recordings() const { return dir / "home" / "Music" / "vantiro-log-recordings"; }
  fsys::path database() const { return dir / "data" / "meeting_minutes.sqlite"; }
};

// The assembly the program runs, its commands reached over a bridge of its own. `prepare` runs
// after assembling and before the bridge serves.
class Program {
 public:
  explicit Program(const std::function<void(app::Assembly&)>& prepare = {}) {
    made = app::assemble(assembly, app);
    if (!made) return;
    auto loaded = assembly.onnx->load(binary_dir() / "bin" / kOnnxRuntimeLibrary);
    if (!loaded) made = loaded.error();
    if (prepare) prepare(assembly);
    dispatcher = std::make_unique<app::Dispatcher>(
        app, assembly.commands, [this](std::function<void()> task) { return assembly.tasks->post(std::move(task)); },
        [this](std::function<void()> task) { return assembly.model_work->post(std::move(task)); });
    bridge = std::make_unique<shell::Bridge>(
        [this](const shell::BridgeCall& call) { return app::answer_bridge_call(*dispatcher, call); });
    if (auto started = bridge->start(); !started) made = started.error();
  }
  // Opens the database a first run made, as the set-up step does at start-up.
  void open_database() { ASSERT_TRUE(assembly.setup.initialize_database_on_startup(app).ok()); }
  ~Program() {
    assembly.shutdown();
    bridge.reset();
  }

  // "<status> <body>".
  std::string call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    httplib::Client client("127.0.0.1", bridge->port());
    client.set_read_timeout(180, 0);
    auto res = client.Post("/invoke/" + command,
                           {{"Authorization", "Bearer " + bridge->token()}, {"Origin", bridge->origin()}}, args.dump(),
                           "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }
  nlohmann::json body(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.substr(0, 4), "200 ") << command << ": " << answer;
    return answer.substr(0, 4) == "200 " ? nlohmann::json::parse(answer.substr(4)) : nlohmann::json();
  }

  shell::App app;
  Events events{app};
  app::Assembly assembly;
  Status made = ok();
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::unique_ptr<shell::Bridge> bridge;
};

// ---------------------------------------------------------------------------------------------
// Every stop path leaves one meeting.

enum class StopBy { command, tray, auto_stop, quit };

struct StopPath {
  const char* name;
  StopBy by;
  bool peer_fails;  // the cloud speech service answers every request with a failure
};

std::string path_name(const ::testing::TestParamInfo<StopPath>& info) { return info.param.name; }
void PrintTo(const StopPath& path, std::ostream* out) { *out << path.name; }

class EveryStop : public ::testing::TestWithParam<StopPath> {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
  }
};

TEST_P(EveryStop, leaves_exactly_one_meeting_with_every_segment_and_the_page_save_changes_nothing) {
  const StopPath row = GetParam();
  Home home;
  TranscriptionFake cloud;
  if (row.peer_fails)
    cloud.reply("POST", TranscriptionFake::kOpenAiPath, {503, R"({"error":{"message":"overloaded"}})"});
  else
    cloud.openai_answers(kSpoken);
  // The auto-stop watcher of this recording runs on a clock the test moves.
  rt::VirtualClock clock;
  Program program([&](app::Assembly& a) {
    if (row.by != StopBy::auto_stop) return;
    a.recording->update_hooks([&clock, &a](audio::RecordingHooks& h) {
      h.run_auto_stop = [&clock, &a](shell::App& app, std::uint64_t generation, std::stop_token stop) {
        auto sources = audio::default_auto_stop_sources(*a.recording, *a.meeting_apps);
        sources.clock = &clock;
        audio::run_auto_stop(app, generation, sources, std::move(stop));
      };
    });
  });
  ASSERT_TRUE(program.made.ok()) << program.made.error_text();
  ASSERT_EQ(program.call("initialize_fresh_database"), "200 null");
  const nlohmann::json endpoint = {{"endpoint", cloud.openai_endpoint()}, {"api_key", "sk-stop-paths"},
                                   {"model", "whisper-1"}, {"protocol", "openai"}, {"extra_headers", nullptr}};
  exec(home.database(), "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                        "customTranscriptConfig = '" + endpoint.dump() + "' WHERE id = '1'");

  const std::string title = std::string("Stopped by ") + row.name;
  ASSERT_EQ(program.call("start_recording_with_devices_and_meeting",
                         {{"micDeviceName", kMicrophone}, {"systemDeviceName", kSystem}, {"meetingName", title}}),
            "200 null");
  ASSERT_TRUE(program.events.wait_for("recording-started", 10s));

  // Two phrases into the microphone, each with silence around it.
  const auto phrases = home.dir / "phrases.wav";
  run_tool("sox", {sample("jfk.wav").string(), "-r", "16000", "-c", "1", "-b", "16", phrases.string(), "trim", "0",
                   "2.5", "pad", "0.5", "2", "repeat", "1"});
  run_tool("paplay", {"-d", "mic_feed", phrases.string()});
  if (row.peer_fails) {
    for (int i = 0; i < 300 && cloud.count("POST", TranscriptionFake::kOpenAiPath) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_GT(cloud.count("POST", TranscriptionFake::kOpenAiPath), 0u) << "the speech reached the service";
  } else {
    // Both phrases are transcribed before the stop; on a busy machine the second one takes a while.
    ASSERT_TRUE(program.events.wait_for("transcript-update", 120s, 2)) << "both phrases";
  }

  switch (row.by) {
    case StopBy::command:
      ASSERT_EQ(program.call("stop_recording", {{"args", {{"save_path", (home.dir / "unused.wav").string()}}}}),
                "200 null");
      break;
    case StopBy::tray:
      program.assembly.tray->handle_tray_menu_event(program.app, "stop_recording");
      ASSERT_TRUE(program.events.wait_for("recording-stop-complete", 120s));
      break;
    case StopBy::auto_stop: {
      // Five minutes of silence pass in virtual seconds; the watcher then stops the recording.
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (program.events.named("recording-stop-complete").empty() && std::chrono::steady_clock::now() < until) {
        if (clock.wait_for_sleepers(1, 20ms)) clock.advance(1s);
      }
      ASSERT_EQ(program.events.named("recording-auto-stopped").size(), 1u);
      EXPECT_EQ(program.events.named("recording-auto-stopped")[0]["reason"], "silence");
      ASSERT_EQ(program.events.named("recording-stop-complete").size(), 1u);
      break;
    }
    case StopBy::quit:
      app::handle_run_event(program.app, app::RunEvent::exit, program.assembly.exit);
      break;
  }

  auto stopped = program.events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["meeting_name"], title);
  EXPECT_EQ(stopped[0]["message"], "Recording stopped - frontend will save after all transcripts received");
  const std::string folder = stopped[0]["folder_path"].get<std::string>();
  EXPECT_EQ(fsys::path(folder).parent_path(), home.recordings());
  EXPECT_GT(fsys::file_size(fsys::path(folder) / "audio.mp4"), 1000u);

  // One meeting, holding the folder and every segment of transcripts.json in order.
  const auto file_segments = read_json(fsys::path(folder) / "transcripts.json")["segments"];
  const auto meetings = query(home.database(), "SELECT id, title, folder_path FROM meetings");
  ASSERT_EQ(meetings.size(), 1u);
  const std::string id = meetings[0][0];
  EXPECT_EQ(meetings[0][1], title);
  EXPECT_EQ(meetings[0][2], folder);
  const auto rows = query(home.database(),
                          "SELECT transcript, timestamp, audio_start_time, speaker FROM transcripts WHERE meeting_id = '" +
                              id + "' ORDER BY audio_start_time");
  ASSERT_EQ(rows.size(), file_segments.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], file_segments[i]["text"].get<std::string>());
    EXPECT_EQ(rows[i][1], file_segments[i]["display_time"].get<std::string>());
    EXPECT_NEAR(std::stod(rows[i][2]), file_segments[i]["audio_start_time"].get<double>(), 1e-9);
    EXPECT_EQ(rows[i][3], file_segments[i].value("speaker", ""));
  }
  const auto updates = program.events.named("transcript-update");
  if (row.peer_fails) {
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(rows.empty()) << "nothing was transcribed";
  } else {
    ASSERT_GE(rows.size(), 2u) << "both phrases";
    EXPECT_EQ(rows.size(), updates.size());
    for (const auto& r : rows) EXPECT_EQ(r[0], kSpoken);
  }
  if (row.by == StopBy::quit) return;  // the database is closed; no page is left to save

  // The list shows it, and whether it holds a transcript.
  const auto listed = program.body("api_get_meetings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["has_transcript"], !row.peer_fails);

  // The page's save of what it received: the same meeting, nothing added.
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& u : updates)
    lines.push_back({{"id", "seg_" + std::to_string(u["sequence_id"].get<std::uint64_t>())},
                     {"text", u["text"]},
                     {"timestamp", u["timestamp"]},
                     {"audio_start_time", u["audio_start_time"]},
                     {"audio_end_time", u["audio_end_time"]},
                     {"duration", u["duration"]},
                     {"speaker", u["speaker"]},
                     {"word_timings", nullptr}});
  const auto saved = program.body("api_save_transcript", {{"meetingTitle", title}, {"transcripts", lines}, {"folderPath", folder}});
  EXPECT_EQ(saved.dump(), R"({"meeting_id":")" + id + R"(","message":"Transcript saved successfully","status":"success"})");
  EXPECT_EQ(query(home.database(), "SELECT count(*) FROM meetings")[0][0], "1");
  EXPECT_EQ(query(home.database(), "SELECT count(*) FROM transcripts")[0][0], std::to_string(file_segments.size()));
}

INSTANTIATE_TEST_SUITE_P(RecordedMeetings, EveryStop,
                         ::testing::Values(StopPath{"command", StopBy::command, false},
                                           StopPath{"tray", StopBy::tray, false},
                                           StopPath{"auto_stop", StopBy::auto_stop, false},
                                           StopPath{"quit", StopBy::quit, false},
                                           StopPath{"command_with_a_failing_peer", StopBy::command, true}),
                         path_name);

// ---------------------------------------------------------------------------------------------
// Recordings no meeting holds at start-up.

// A recording folder as the recorder leaves it: its metadata, transcripts.json with `texts`, and
// either audio.mp4 or (`interrupted`) only its first checkpoint.
fsys::path recorder_folder(const fsys::path& recordings, const std::string& name, const std::string& created_at,
                           const std::vector<std::string>& texts, bool interrupted) {
  const fsys::path folder = recordings / (name + "_2026-03-05_10-00");
  fsys::create_directories(folder / ".checkpoints");
  nlohmann::ordered_json metadata = {{"version", "1.0"},       {"meeting_id", nullptr},
                                     {"meeting_name", name},   {"created_at", created_at},
                                     {"completed_at", nullptr}, {"duration_seconds", nullptr},
                                     {"devices", {{"microphone", "VirtualMic"}, {"system_audio", "MeetSink"}}},
                                     {"audio_file", "audio.mp4"}, {"transcript_file", "transcripts.json"},
                                     {"sample_rate", 48000},   {"status", interrupted ? "recording" : "completed"}};
  std::ofstream(folder / "metadata.json") << metadata.dump(2);
  nlohmann::json segments = nlohmann::json::array();
  for (std::size_t i = 0; i < texts.size(); ++i)
    segments.push_back({{"audio_end_time", i * 4.0 + 3.0}, {"audio_start_time", i * 4.0}, {"confidence", 0.9},
                        {"display_time", "10:00:0" + std::to_string(i)}, {"duration", 3.0},
                        {"id", "seg_" + std::to_string(i)}, {"sequence_id", i}, {"speaker", "You"}, {"text", texts[i]}});
  std::ofstream(folder / "transcripts.json")
      << nlohmann::json{{"last_updated", created_at}, {"segments", segments}, {"total_segments", texts.size()},
                        {"version", "1.0"}}
             .dump(2);
  const fsys::path audio = interrupted ? folder / ".checkpoints" / "audio_chunk_000.mp4" : folder / "audio.mp4";
  run_tool("ffmpeg", {"-v", "error", "-y", "-i", sample("jfk.wav").string(), "-c:a", "aac", audio.string()});
  if (!interrupted) fsys::remove_all(folder / ".checkpoints");
  return folder;
}

TEST(RecordingsNotInLibrary, are_offered_at_start_up_added_once_and_never_offered_after_their_meeting_is_deleted) {
  Home home;
  {
    // The first run: a library with one stored meeting.
    Program first;
    ASSERT_TRUE(first.made.ok()) << first.made.error_text();
    ASSERT_EQ(first.call("initialize_fresh_database"), "200 null");
    EXPECT_EQ(first.call("list_recordings_not_in_library"), "200 []");
  }
  // What a crash and an older version left: an interrupted recording with only its checkpoint, a
  // finished one the page never stored, one that a meeting holds, and one whose meeting is deleted.
  const auto interrupted = recorder_folder(home.recordings(), "Interrupted", "2026-03-05T10:00:00+00:00",
                                           {"first words", "last words"}, true);
  const auto finished = recorder_folder(home.recordings(), "Finished", "2026-03-04T09:00:00+00:00", {"all done"}, false);
  const auto held = recorder_folder(home.recordings(), "Held", "2026-03-03T09:00:00+00:00", {"kept"}, false);
  const auto deleted = recorder_folder(home.recordings(), "Deleted", "2026-03-02T09:00:00+00:00", {"gone"}, false);
  fsys::create_directories(home.recordings() / "Not a recording");
  exec(home.database(),
       "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
       "('meeting-held', 'Held', '2026-03-03T09:00:00+00:00', '2026-03-03T09:00:00+00:00', '" + held.string() + "'), "
       "('meeting-deleted', 'Deleted', '2026-03-02T09:00:00+00:00', '2026-03-02T09:00:00+00:00', '" + deleted.string() + "')");

  {
    Program second;
    ASSERT_TRUE(second.made.ok()) << second.made.error_text();
    second.open_database();
    EXPECT_EQ(second.body("api_delete_meeting", {{"meetingId", "meeting-deleted"}})["status"], "success");
    auto listed = second.body("list_recordings_not_in_library");
    EXPECT_EQ(listed, nlohmann::json::parse(R"([{"folder_path":")" + interrupted.string() +
                                            R"(","title":"Interrupted","created_at":"2026-03-05T10:00:00+00:00"},)"
                                            R"({"folder_path":")" + finished.string() +
                                            R"(","title":"Finished","created_at":"2026-03-04T09:00:00+00:00"}])"));

    // Added: the interrupted recording gets its audio joined from the checkpoint, and its segments.
    const auto added = second.body("add_recording_to_library", {{"folderPath", interrupted.string()}});
    const std::string id = added["meeting_id"].get<std::string>();
    EXPECT_EQ(added.dump(), R"({"meeting_id":")" + id + R"("})");
    EXPECT_TRUE(fsys::exists(interrupted / "audio.mp4"));
    EXPECT_FALSE(fsys::exists(interrupted / ".checkpoints"));
    const auto rows = query(home.database(), "SELECT transcript, timestamp, speaker FROM transcripts WHERE meeting_id = '" +
                                                 id + "' ORDER BY audio_start_time");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"first words", "10:00:00", "You"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"last words", "10:00:01", "You"}));
    // It keeps the time the recording began.
    EXPECT_EQ(query(home.database(), "SELECT title, folder_path, created_at FROM meetings WHERE id = '" + id + "'")[0],
              (std::vector<std::string>{"Interrupted", interrupted.string(), "2026-03-05T10:00:00+00:00"}));
    // Twice is one meeting; a folder that is not offered is refused.
    EXPECT_EQ(second.body("add_recording_to_library", {{"folderPath", interrupted.string()}})["meeting_id"], id);
    EXPECT_EQ(second.call("add_recording_to_library", {{"folderPath", deleted.string()}}),
              R"(422 "Failed to add the recording to the library: No recording waiting to be added to the library in )" +
                  deleted.string() + "\"");
    EXPECT_EQ(second.call("add_recording_to_library", {{"folderPath", (home.dir / "data").string()}}).substr(0, 4), "422 ");
    listed = second.body("list_recordings_not_in_library");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Finished");

    // The person deletes the added meeting: its recording stays, and is not offered again.
    EXPECT_EQ(second.body("api_delete_meeting", {{"meetingId", id}})["status"], "success");
    EXPECT_TRUE(fsys::exists(interrupted / "audio.mp4"));
    EXPECT_EQ(second.body("list_recordings_not_in_library").size(), 1u);
  }
  // Nor after a restart.
  Program third;
  ASSERT_TRUE(third.made.ok()) << third.made.error_text();
  third.open_database();
  const auto listed = third.body("list_recordings_not_in_library");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["folder_path"], finished.string());
}

}  // namespace
}  // namespace vl::test
