/*
 * Calls the recording commands through their handlers and checks the exact JSON and error texts
 * they answer. A small program object holds an app with a recording service, to which a test can
 * add a library database or a manager. The checkpoint tests are about access: a folder is opened
 * only if the library records that the recorder made it, wherever the folder lies. The remaining
 * tests cover parsing of the scheduled end, the audio backend list, checkpoint order, output
 * classification and device reconnection.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/handlers/recording_auto_stop_commands.hpp"
#include "app/handlers/recording_backend_commands.hpp"
#include "app/handlers/recording_checkpoint_commands.hpp"
#include "app/handlers/recording_device_commands.hpp"
#include "database/repositories/made_folder.hpp"
#include "database/state.hpp"
#include "recording/auto_stop.hpp"
#include "recording/auto_stop_watcher.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/device_status.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_saver.hpp"
#include "recording/recording_service.hpp"
#include "shell/app.hpp"
#include "support/test_env.hpp"
#include "unit/audio_devices/fake_host.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// The App as the commands find it in the program: with a recording service.
struct Program {
  shell::App app;
  // Shared with the app, so a test can look into or fill the same service that the commands use.
  std::shared_ptr<RecordingService> recording = std::make_shared<RecordingService>();
  Program() { app.manage(recording); }

  CommandResult call(CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, name, std::move(args), "main");
    return fn(context);
  }
  // A library in `folder`, in which the recorder's folders are recorded as it records them.
  void open_library(const fsys::path& folder) {
    auto manager = database::DatabaseManager::create(folder / "meeting_minutes.sqlite", folder / "meeting_minutes.db");
    // A failed ASSERT in a helper leaves only the helper, not the test that called it, so later
    // checks still run and may fail as well.
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    app.manage(std::make_shared<database::AppState>(database::AppState{std::move(manager).value()}));
  }
  // Needs open_library first; without a library there is no state to write the record to.
  void recorder_made(const fsys::path& folder) {
    auto state = app.try_state<database::AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(database::note_made_folder(state->db_manager.pool(), folder.string(), database::kMadeByRecorder));
  }
};

// Builds a new program for each call, so nothing carries over from one command to the next. Tests
// that need shared state define a local `call` bound to one program.
CommandResult call(CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
  return Program().call(fn, name, std::move(args));
}

TEST(ScheduledEnd, stores_the_instant_or_refuses_with_the_parser_reason) {
  constexpr std::int64_t k1430Utc = 1748788200000;  // 2025-06-01T14:30:00Z
  struct Case {
    nlohmann::json end;
    std::int64_t stored;  // -1: refused
    std::string error;
  };
  // An offset is removed to get UTC: 14:30 at +02:00 is 12:30Z, two hours or 7,200,000 ms less,
  // and 14:30 at -00:30 is 15:00Z, 1,800,000 ms more. Fractions are cut to whole milliseconds, so
  // .123456 adds 123. 29 February passes in 2024 and fails in 2025, which is no leap year. A time
  // without an offset is refused, not taken as local time.
  const std::vector<Case> cases = {
      {"2025-06-01T14:30:00Z", k1430Utc, ""},
      {"2025-06-01 14:30:00+02:00", k1430Utc - 7'200'000, ""},
      {"2025-06-01t14:30:00.123456z", k1430Utc + 123, ""},
      {"2025-06-01T14:30:00-00:30", k1430Utc + 1'800'000, ""},
      {"2024-02-29T00:00:00Z", 1709164800000, ""},
      {nullptr, 0, ""},
      {"2025-06-01T14:30:00", -1, "Invalid end time \"2025-06-01T14:30:00\": premature end of input"},
      {"2025-06-01T14:30:00Zx", -1, "Invalid end time \"2025-06-01T14:30:00Zx\": trailing input"},
      {"2025-13-01T14:30:00Z", -1, "Invalid end time \"2025-13-01T14:30:00Z\": input is out of range"},
      {"2025-02-29T14:30:00Z", -1, "Invalid end time \"2025-02-29T14:30:00Z\": input is out of range"},
      {"2025-06-01T14:30:00+24:00", -1, "Invalid end time \"2025-06-01T14:30:00+24:00\": input is out of range"},
      {"tomorrow \"9\"", -1, "Invalid end time \"tomorrow \\\"9\\\"\": input contains invalid characters"},
  };
  Program p;
  auto& scheduled_end = p.recording->auto_stop.scheduled_end;
  for (const auto& c : cases) {
    // A marker that no case stores, so a refused end that wrote anything, even 0, would show.
    scheduled_end = 42;
    auto answer = p.call(auto_stop_set_scheduled_end, "auto_stop_set_scheduled_end", {{"endTime", c.end}});
    if (c.stored >= 0) {
      ASSERT_TRUE(answer) << c.end << ": " << answer.error_text();
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(scheduled_end.load(), c.stored) << c.end;
    } else {
      ASSERT_FALSE(answer) << c.end;
      EXPECT_EQ(answer.error_text(), c.error);
      EXPECT_EQ(scheduled_end.load(), 42) << "a refused end keeps the old one";
    }
  }
  // The last case was refused and left 42 behind, so the 0 found below must have been written by
  // this call. Leaving the field out therefore clears the end just as null does.
  ASSERT_TRUE(p.call(auto_stop_set_scheduled_end, "auto_stop_set_scheduled_end"));
  EXPECT_EQ(scheduled_end.load(), 0) << "a missing end means none";
}

TEST(BackendCommands, answer_the_one_backend_and_refuse_any_other) {
  // Comparing text and not parsed JSON also fixes the key order, which here is not alphabetical.
  EXPECT_EQ(call(get_audio_backend_info, "get_audio_backend_info")->dump(),
            R"([{"id":"screencapturekit","name":"ScreenCaptureKit","description":"Default system audio capture"}])");
  EXPECT_EQ(call(get_available_audio_backends, "get_available_audio_backends")->dump(), R"(["screencapturekit"])");
  EXPECT_TRUE(call(set_audio_backend, "set_audio_backend", {{"backend", "screencapturekit"}})->is_null());
  EXPECT_EQ(call(get_current_audio_backend, "get_current_audio_backend")->dump(), R"("screencapturekit")");
  // The id is matched exactly, capitals included: the display name of the one backend is refused
  // as an id.
  for (const char* other : {"ScreenCaptureKit", "", "pulse"}) {
    auto refused = call(set_audio_backend, "set_audio_backend", {{"backend", other}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), std::string("Backend ") + other + " not available on this platform");
  }
}

TEST(CheckpointOrder, follows_the_numeric_index_past_three_digits) {
  // Sorted as text, audio_chunk_1000 would come before audio_chunk_101, and the audio would be
  // joined in the wrong order. By number, 101 comes before 1000. A name without an index goes
  // after all the numbered ones. The test creates none of these files; the names alone decide.
  std::vector<fsys::path> files = {"/m/.checkpoints/audio_chunk_1000.mp4", "/m/.checkpoints/audio_chunk_101.mp4",
                                   "/m/.checkpoints/other.mp4",            "/m/.checkpoints/audio_chunk_099.mp4",
                                   "/m/.checkpoints/audio_chunk_000.mp4",  "/m/.checkpoints/audio_chunk_100.mp4"};
  sort_checkpoints(files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"audio_chunk_000.mp4", "audio_chunk_099.mp4", "audio_chunk_100.mp4",
                                             "audio_chunk_101.mp4", "audio_chunk_1000.mp4", "other.mp4"}));
}

TEST(CheckpointCommands, refuse_a_folder_outside_the_recordings_folders_before_touching_it) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  // The recordings folder follows from this variable as vantiro-log-recordings below it, so both
  // variables together keep the test inside its temporary folder.
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  Program program;
  program.open_library(dir / "data");
  // Hides the free function of the same name, whose fresh program would have no library and so no
  // record of any folder.
  auto call = [&program](CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    return program.call(fn, name, std::move(args));
  };
  const fsys::path outside = dir / "outside";
  fsys::create_directories(outside / ".checkpoints");
  std::ofstream(outside / ".checkpoints" / "audio_chunk_000.mp4") << "x";
  // The handlers are wrapped in CommandFn so that both pairs have one type, as a braced list in a
  // range-for requires.
  for (auto [fn, name] : {std::pair{CommandFn(cleanup_checkpoints_command), "cleanup_checkpoints"},
                          std::pair{CommandFn(has_audio_checkpoints_command), "has_audio_checkpoints"}}) {
    auto refused = call(fn, name, {{"meetingFolder", outside.string()}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error_text(), "Access to " + outside.string() + " is not allowed");
  }
  // Looks at the disk as well as the answer: the cleanup must be refused before it deletes
  // anything.
  EXPECT_TRUE(fsys::exists(outside / ".checkpoints" / "audio_chunk_000.mp4"));

  // Inside the recordings folder too, only a folder the recorder made.
  const fsys::path downloads = dir / "Music" / "vantiro-log-recordings" / "downloads";
  fsys::create_directories(downloads / ".checkpoints");
  std::ofstream(downloads / ".checkpoints" / "audio_chunk_000.mp4") << "x";
  auto not_made = call(cleanup_checkpoints_command, "cleanup_checkpoints", {{"meetingFolder", downloads.string()}});
  ASSERT_FALSE(not_made);
  EXPECT_EQ(not_made.error_text(), "Access to " + downloads.string() + " is not allowed");
  EXPECT_TRUE(fsys::exists(downloads / ".checkpoints" / "audio_chunk_000.mp4"));

  const fsys::path meeting = dir / "Music" / "vantiro-log-recordings" / "Standup";
  fsys::create_directories(meeting / ".checkpoints");
  std::ofstream(meeting / ".checkpoints" / "audio_chunk_000.mp4") << "x";
  RecordingMetadata metadata;
  metadata.meeting_name = "Standup";
  metadata.created_at = "2025-06-01T09:00:00+00:00";
  ASSERT_TRUE(RecordingSaver::write_metadata(meeting, metadata));
  // Its metadata.json alone does not make it the recorder's; the library's record does.
  EXPECT_FALSE(call(has_audio_checkpoints_command, "has_audio_checkpoints", {{"meetingFolder", meeting.string()}}));
  program.recorder_made(meeting);
  EXPECT_EQ(*call(has_audio_checkpoints_command, "has_audio_checkpoints", {{"meetingFolder", meeting.string()}}), true);
  EXPECT_TRUE(call(cleanup_checkpoints_command, "cleanup_checkpoints", {{"meetingFolder", meeting.string()}})->is_null());
  // Cleanup removes the checkpoint subfolder only; the meeting folder around it has to survive.
  EXPECT_FALSE(fsys::exists(meeting / ".checkpoints"));
  EXPECT_TRUE(fsys::exists(meeting));
  // The folder is an allowed one here, so the error can only be about the missing sample rate.
  auto no_rate = call(recover_audio_from_checkpoints_command, "recover_audio_from_checkpoints",
                      {{"meetingFolder", meeting.string()}});
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(no_rate.error_text(),
            "invalid args `sampleRate` for command `recover_audio_from_checkpoints`: missing field `sampleRate`");
}

// The recordings folder setting changed after a recording was cut short: its folder lies outside
// every current recordings folder, yet the recorder made it and its audio must stay recoverable.
TEST(CheckpointCommands, reach_a_recording_left_in_an_earlier_recordings_folder) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", (dir / "data").string());
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  Program program;
  program.open_library(dir / "data");
  auto call = [&program](CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    return program.call(fn, name, std::move(args));
  };
  // Lies beside the Music folder and not below it, so no current recordings folder contains it.
  const fsys::path earlier = dir / "Old recordings" / "Standup";
  fsys::create_directories(earlier / ".checkpoints");
  std::ofstream(earlier / ".checkpoints" / "audio_chunk_000.mp4") << "x";
  RecordingMetadata metadata;
  metadata.meeting_name = "Standup";
  metadata.created_at = "2025-06-01T09:00:00+00:00";
  ASSERT_TRUE(RecordingSaver::write_metadata(earlier, metadata));
  // The record alone opens this folder, since its location does not speak for it.
  program.recorder_made(earlier);
  EXPECT_EQ(*call(has_audio_checkpoints_command, "has_audio_checkpoints", {{"meetingFolder", earlier.string()}}), true);
  EXPECT_TRUE(call(cleanup_checkpoints_command, "cleanup_checkpoints", {{"meetingFolder", earlier.string()}})->is_null());
  EXPECT_FALSE(fsys::exists(earlier / ".checkpoints"));

  // A folder the library does not record opens nothing, whatever its metadata.json says.
  const fsys::path foreign = dir / "Documents";
  fsys::create_directories(foreign / ".checkpoints");
  // Any program can leave a file of this name in a folder, so its presence must not grant access.
  std::ofstream(foreign / "metadata.json") << R"({"title": "not a recording"})";
  auto refused = call(has_audio_checkpoints_command, "has_audio_checkpoints", {{"meetingFolder", foreign.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Access to " + foreign.string() + " is not allowed");
}

TEST(AudioOutput, is_classified_by_the_words_of_its_name) {
  struct Case {
    const char* name;
    bool bluetooth;
    const char* type;
  };
  // Case does not matter, but whole words do: "BT" standing alone marks a Bluetooth device, while
  // the same letters inside "BTGo" do not. The Bluetooth flag and the type are decided separately,
  // so a device can be known as Bluetooth and still be of type "Unknown".
  const std::vector<Case> cases = {
      {"Bluetooth SPEAKER", true, "Speaker"},
      {"Sony WH-1000XM4", true, "Unknown"},
      {"USB Headset", true, "Headphones"},
      {"Studio Headphones", false, "Headphones"},
      {"JBL BT Go", true, "Unknown"},
      {"JBL BTGo", false, "Unknown"},
      {"Built-in Audio Analog Stereo", false, "Unknown"},
  };
  for (const auto& c : cases) {
    const auto info = classify_audio_output(c.name, 48000);
    EXPECT_EQ(info.is_bluetooth, c.bluetooth) << c.name;
    EXPECT_EQ(info.device_type, c.type) << c.name;
    EXPECT_EQ(info.device_name, c.name);
  }
  // An unknown sample rate appears as null and is not left out, so a reader finds the same four
  // keys either way.
  EXPECT_EQ(classify_audio_output("Speakers", std::nullopt).to_json().dump(),
            R"({"device_name":"Speakers","is_bluetooth":false,"sample_rate":null,"device_type":"Speaker"})");
}

TEST(DeviceCommands, answer_empty_values_without_a_recording_and_read_the_running_one) {
  Program p;
  auto call = [&p](CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    return p.call(fn, name, std::move(args));
  };
  ASSERT_FALSE(p.recording->manager.lock());
  // Used twice, before and after a manager is in the slot, because an idle manager must report the
  // same status as none at all.
  const char* kIdle = R"({"is_reconnecting":false,"disconnected_device":null})";
  EXPECT_TRUE(call(poll_audio_device_events, "poll_audio_device_events")->is_null());
  EXPECT_EQ(call(get_reconnection_status, "get_reconnection_status")->dump(), kIdle);
  auto inactive = call(attempt_device_reconnect_command, "attempt_device_reconnect",
                       {{"deviceName", "USB Mic"}, {"deviceType", "Microphone"}});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error_text(), "Recording not active");
  // Also without a recording, these get the type error and not "Recording not active", so the type
  // is checked first. The match is exact, as lower-case "microphone" shows.
  for (const char* type : {"System", "microphone", ""}) {
    auto refused = call(attempt_device_reconnect_command, "attempt_device_reconnect",
                        {{"deviceName", "USB Mic"}, {"deviceType", type}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), std::string("Invalid device type: ") + type);
  }

  // A manager in the slot whose device list lacks the device: the reconnection answers false.
  int listed = 0;
  RecordingManagerEnv env;
  env.device_lister = [&listed] {
    ++listed;
    return Result<std::vector<AudioDevice>>(std::vector<AudioDevice>{});
  };
  // The manager is never started; its presence in the slot is enough for the reconnect command to
  // go ahead.
  p.recording->manager.replace(std::make_unique<RecordingManager>(std::make_shared<test::FakeHost>(), std::move(env)));
  EXPECT_TRUE(call(poll_audio_device_events, "poll_audio_device_events")->is_null());
  EXPECT_EQ(call(get_reconnection_status, "get_reconnection_status")->dump(), kIdle);
  auto absent = call(attempt_device_reconnect_command, "attempt_device_reconnect",
                     {{"deviceName", "USB Mic"}, {"deviceType", "Microphone"}});
  // A device that is not there is a normal answer of false, not an error; errors are kept for a
  // bad type or a missing recording.
  ASSERT_TRUE(absent) << absent.error_text();
  EXPECT_EQ(*absent, false);
  // A lower bound only, as the manager may list the devices more than once.
  EXPECT_GE(listed, 1);
  // The lister holds a reference to `listed`, which is destroyed before `p`. Dropping the manager
  // here means it cannot outlive the counter.
  p.recording->manager.take().reset();
}

}  // namespace
}  // namespace vl::audio
