/*
 * Takes a recording through start, pause, resume, stop and program exit, and compares exact error
 * texts, events and files. Some calls go straight to the C++ functions and others through the
 * command handlers, since a handler adds argument parsing and sometimes its own error prefix. The
 * start tests run the real start path up to the point where it refuses or finds no stream to open.
 * The pause tests skip that path and put a started manager straight into the service's slot. Most
 * outcomes depend on two pieces of shared state, the is_recording flag and that slot, which can
 * disagree for a moment while a stop runs.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/exit_path.hpp"
#include "app/handlers/recording_lifecycle_commands.hpp"
#include "command/command.hpp"
#include "recording/auto_stop.hpp"
#include "recording/pause_resume.hpp"
#include "recording/recording_start.hpp"
#include "unit/audio_devices/fake_host.hpp"
#include "unit/recording_lifecycle/lifecycle_rig.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using test::LifecycleRig;

// Runs the handler directly on a context built from the JSON arguments, so parsing and error
// wrapping are covered but looking a command up by its name is not. Without `args` the handler
// sees an empty object, the same as a call that passes no parameters.
CommandResult call(shell::App& app, const CommandFn& fn, std::string name, nlohmann::json args = nlohmann::json::object()) {
  CommandContext context(app, std::move(name), std::move(args), "main");
  return fn(context);
}

TEST(RecordingStart, refuses_while_a_recording_runs_and_touches_nothing) {
  LifecycleRig rig;
  // Only the flag is raised; the manager slot stays empty, so the refusals below can come from the
  // flag alone.
  rig.recording->is_recording.store(true);
  // A watcher ends when the generation moves on from the one it was given, so a refused start that
  // raised it would switch off auto-stop for the recording that is still running.
  const auto generation = rig.recording->auto_stop.generation.load();
  EXPECT_EQ(start_recording_chosen_devices(rig.app, "Mic (input)", std::nullopt, "A").error_text(),
            "Recording already in progress");
  EXPECT_EQ(start_recording_default_devices(rig.app, std::nullopt).error_text(), "Recording already in progress");
  auto answered = call(rig.app, start_recording, "start_recording", {{"micDeviceName", "Mic (input)"}});
  EXPECT_EQ(answered.error_text(), "Recording already in progress");
  rig.recording->is_recording.store(false);
  // Zero readiness checks shows that the refusal comes before the engine is asked anything.
  EXPECT_EQ(rig.readiness_checks.load(), 0);
  EXPECT_EQ(rig.events.size(), 0u);
  EXPECT_EQ(rig.recording->auto_stop.generation.load(), generation);
  EXPECT_TRUE(rig.meeting_folder().empty());
}

// The flag is set only once capture runs, so a start that arrives while another is still
// checking the engine must be refused by the lifecycle lock, not by the flag.
TEST(RecordingStart, a_start_overlapping_one_in_progress_is_refused_and_no_streams_fails_the_first) {
  LifecycleRig rig;
  // The two promises replace sleeps: `entered` reports that the first start is inside the
  // readiness check, and `release` lets it go on. Between the two, the overlap is certain and not
  // a matter of timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  rig.recording->update_hooks([&](RecordingHooks& h) {
    // Only the first call blocks. Later calls must pass straight through, because a promise can be
    // fulfilled only once and the last start of this test runs the same hook. The flag sits behind
    // a shared_ptr because std::function needs a copyable callable and an atomic cannot be copied;
    // all copies then share one flag.
    h.validate_transcription_ready = [&, released, first = std::make_shared<std::atomic<bool>>(true)](shell::App&) {
      if (first->exchange(false)) {
        entered.set_value();
        released.wait();
      }
      return ok();
    };
  });
  // The start needs a thread of its own because the hook holds it. With a deferred launch it would
  // not run until get(), and the wait for `entered` below would hang.
  auto first = std::async(std::launch::async, [&] {
    return start_recording_chosen_devices(rig.app, std::nullopt, std::nullopt, "First");
  });
  entered.get_future().wait();
  // At this moment is_recording is still false, so a start that looked only at the flag would get
  // through here.
  EXPECT_EQ(start_recording_chosen_devices(rig.app, std::nullopt, "MeetSink (output)", "Second").error_text(),
            "Recording already in progress");
  EXPECT_EQ(start_recording_default_devices(rig.app, "Third").error_text(), "Recording already in progress");
  // Nothing above may leave the test early: the destructor of `first` waits for its thread, which
  // would still be held in the hook.
  release.set_value();

  // Without device names the saver and the pipeline start, then no stream can be made.
  EXPECT_EQ(first.get().error_text(), "Failed to start recording: No audio streams could be created");
  EXPECT_FALSE(rig.recording->is_recording.load());
  // After the failure the flag, the slot and the event log look as if no start had happened. What
  // stays is the meeting folder with its metadata, because the saver had already begun.
  EXPECT_FALSE(rig.recording->manager.lock());
  EXPECT_TRUE(rig.events.named("recording-started").empty());
  const auto folder = rig.meeting_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::exists(folder / "metadata.json"));
  // rfind with position 0 is a prefix test, so the folder name may go on after the meeting name.
  EXPECT_EQ(folder.filename().string().rfind("First", 0), 0u) << folder;

  // The lock was let go: the next start is checked again (and the command adds its own prefix).
  auto answered = call(rig.app, start_recording, "start_recording");
  EXPECT_EQ(answered.error_text(), "Failed to start recording: Failed to start recording: No audio streams could be created");
}

TEST(RecordingStart, refuses_device_names_without_a_direction_and_emits_nothing) {
  LifecycleRig rig;
  struct Case {
    std::optional<std::string> microphone, system;
    std::string error;
  };
  // The messages quote the name exactly as given, blanks included. The third case has a
  // well-formed microphone name, so its refusal must come from the system device.
  const Case cases[] = {
      {"USB Mic", std::nullopt, "Invalid microphone device 'USB Mic': Device type (input/output) not specified in the name"},
      {"  ", std::nullopt, "Invalid microphone device '  ': Device name cannot be empty"},
      {"VirtualMic (input)", "Speakers", "Invalid system device 'Speakers': Device type (input/output) not specified in the name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_recording_chosen_devices(rig.app, c.microphone, c.system, std::nullopt).error_text(), c.error);
    // A missing name is sent as an explicit JSON null, so the handler has to read null as "no
    // device".
    auto answered = call(rig.app, start_recording_with_devices, "start_recording_with_devices",
                         {{"micDeviceName", c.microphone ? nlohmann::json(*c.microphone) : nlohmann::json(nullptr)},
                          {"systemDeviceName", c.system ? nlohmann::json(*c.system) : nlohmann::json(nullptr)}});
    // This handler hands the error on unchanged, unlike start_recording, which puts its own prefix
    // in front.
    EXPECT_EQ(answered.error_text(), c.error);
  }
  EXPECT_EQ(rig.events.size(), 0u);
  EXPECT_TRUE(rig.meeting_folder().empty());
  EXPECT_FALSE(rig.recording->is_recording.load());
}

TEST(RecordingStart, an_engine_that_is_not_ready_is_reported_once_and_refuses) {
  LifecycleRig rig;
  rig.recording->update_hooks([](RecordingHooks& h) {
    h.validate_transcription_ready = [](shell::App&) { return Status(fail("No Parakeet model is downloaded")); };
  });
  EXPECT_EQ(start_recording_chosen_devices(rig.app, "VirtualMic (input)", std::nullopt, std::nullopt).error_text(),
            "No Parakeet model is downloaded");
  auto errors = rig.events.named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  // The event wraps the engine's reason in a sentence for the user, while the returned error keeps
  // the bare reason.
  EXPECT_EQ(errors[0], (nlohmann::json{{"actionable", false},
                                       {"error", "No Parakeet model is downloaded"},
                                       {"userMessage", "Recording cannot start: No Parakeet model is downloaded"}}));
  EXPECT_EQ(rig.events.size(), 1u);
  EXPECT_TRUE(rig.meeting_folder().empty());
}

// A started state in the slot without capture: what pause, resume and the queries work on.
struct HeldRecording {
  LifecycleRig rig;
  // state()->start() sets the durations running without opening a device, so the tests can measure
  // pauses with no stream present.
  HeldRecording() {
    auto manager = std::make_unique<RecordingManager>(std::make_shared<test::FakeHost>());
    manager->state()->start();
    manager->saver().set_meeting_name("Weekly");
    rig.recording->manager.replace(std::move(manager));
    rig.recording->is_recording.store(true);
  }
  // The manager leaves the slot before the flag falls, the same order as in a stop. Both happen
  // while the rig still exists, since members are destroyed after this body.
  ~HeldRecording() {
    rig.recording->manager.take().reset();
    rig.recording->is_recording.store(false);
  }
  nlohmann::ordered_json state() { return *call(rig.app, get_recording_state, "get_recording_state"); }
};

TEST(PauseResume, pause_then_resume_emit_their_events_and_count_the_pause_once) {
  HeldRecording held;
  auto& app = held.rig.app;
  ASSERT_TRUE(pause_recording(app).ok());
  EXPECT_EQ(pause_recording(app).error_text(), "Recording is already paused");
  EXPECT_TRUE(is_recording_paused(*held.rig.recording));
  // The bound of 0.04 s below leaves some slack under these 50 ms.
  std::this_thread::sleep_for(50ms);
  auto paused = held.state();
  EXPECT_FALSE(paused["is_active"].get<bool>());
  EXPECT_TRUE(paused["is_paused"].get<bool>());
  EXPECT_GE(paused["current_pause_duration"].get<double>(), 0.04);
  const double active_while_paused = paused["active_duration"].get<double>();
  std::this_thread::sleep_for(30ms);
  // Active time must stand still during a pause: 30 ms pass between the two readings, yet they may
  // differ by no more than 5 ms.
  EXPECT_NEAR(held.state()["active_duration"].get<double>(), active_while_paused, 0.005);

  ASSERT_TRUE(call(app, resume_recording_command, "resume_recording").ok());
  EXPECT_EQ(resume_recording(app).error_text(), "Recording is not paused");
  EXPECT_EQ(*call(app, is_recording_paused_command, "is_recording_paused"), false);
  auto resumed = held.state();
  EXPECT_TRUE(resumed["is_active"].get<bool>());
  EXPECT_TRUE(resumed["current_pause_duration"].is_null());
  // Both sleeps fall inside the one pause, so its total is at least 50 + 30 ms = 0.08 s.
  EXPECT_GE(resumed["total_pause_duration"].get<double>(), 0.08);

  // Two events for four calls: the refused second pause and the refused second resume emit
  // nothing.
  EXPECT_EQ(held.rig.events.names(), (std::vector<std::string>{"recording-paused", "recording-resumed"}));
  EXPECT_EQ(held.rig.events.named("recording-paused")[0], (nlohmann::json{{"message", "Recording paused"}}));
  EXPECT_EQ(held.rig.events.named("recording-resumed")[0], (nlohmann::json{{"message", "Recording resumed"}}));
  EXPECT_EQ(*call(app, get_recording_meeting_name, "get_recording_meeting_name"), "Weekly");
}

TEST(PauseResume, refuse_without_a_recording_or_without_its_manager) {
  LifecycleRig rig;
  EXPECT_EQ(pause_recording(rig.app).error_text(), "No recording is currently active");
  EXPECT_EQ(resume_recording(rig.app).error_text(), "No recording is currently active");
  // A stop has taken the manager out but not yet cleared the flag.
  rig.recording->is_recording.store(true);
  EXPECT_EQ(pause_recording(rig.app).error_text(), "No recording manager found");
  EXPECT_EQ(call(rig.app, resume_recording_command, "resume_recording").error_text(), "No recording manager found");
  auto state = *call(rig.app, get_recording_state, "get_recording_state");
  rig.recording->is_recording.store(false);
  // With the flag up and no manager, is_recording still answers true while the durations are null
  // and the pause total is zero. Comparing the dumped text pins the key order as well as the
  // values.
  EXPECT_EQ(state.dump(), R"({"active_duration":null,"current_pause_duration":null,"is_active":false,"is_paused":false,)"
                          R"("is_recording":true,"recording_duration":null,"total_pause_duration":0.0})");
  EXPECT_FALSE(is_recording_paused(*rig.recording));
  EXPECT_EQ(rig.events.size(), 0u);
  EXPECT_TRUE(call(rig.app, get_meeting_folder_path, "get_meeting_folder_path")->is_null());
  EXPECT_EQ(*call(rig.app, get_transcript_history, "get_transcript_history"), nlohmann::ordered_json::array());
}

TEST(StopCommand, without_a_recording_answers_null_and_creates_nothing) {
  LifecycleRig rig;
  // Two missing parent folders make it visible if the command prepared the target path before
  // noticing that nothing is recording.
  const auto target = rig.dir / "never" / "made" / "x.wav";
  auto answered = call(rig.app, stop_recording, "stop_recording", {{"args", {{"save_path", target.string()}}}});
  ASSERT_TRUE(answered.ok()) << answered.error_text();
  EXPECT_TRUE(answered->is_null());
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "never"));
  EXPECT_EQ(rig.events.size(), 0u);
  // A save_path of the wrong type fails even with no recording, so the arguments are parsed before
  // the idle answer is given.
  EXPECT_FALSE(call(rig.app, stop_recording, "stop_recording", {{"args", {{"save_path", 3}}}}).ok());
}

TEST(ExitPath, stops_the_recording_before_the_database_goes) {
  shell::App app;
  std::vector<std::string> order;
  app::ExitHooks hooks;
  hooks.stop_recording = [&](shell::App&) { order.push_back("recording"); };
  // Answering true gives the exit path a database to clean up, so that step appears in `order`.
  hooks.database_present = [](shell::App&) { return true; };
  hooks.cleanup_database = [&](shell::App&) { order.push_back("database"); };
  hooks.shutdown_sidecar = [&] { order.push_back("sidecar"); };
  app::handle_run_event(app, app::RunEvent::exit, hooks);
  EXPECT_EQ(order, (std::vector<std::string>{"recording", "database", "sidecar"}));
}

}  // namespace
}  // namespace vl::audio
