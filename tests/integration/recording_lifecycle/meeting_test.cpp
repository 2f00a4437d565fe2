// Real short recordings on the test sound server: started through the lifecycle, stopped by the
// stop command, by quitting and by the capture error policy.
#include <gtest/gtest.h>

#include <fstream>

#include "command/command.hpp"
#include "app/exit_path.hpp"
#include "recording/auto_stop.hpp"
#include "app/handlers/recording_lifecycle_commands.hpp"
#include "recording/lifecycle_wiring.hpp"
#include "recording/recording_start.hpp"
#include "transcription/transcript_update.hpp"
#include "integration/audio_devices/pulse_rig.hpp"
#include "unit/recording_lifecycle/lifecycle_rig.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using test::LifecycleRig;

// Runs a command handler directly, with a context built for "main". The name only goes into the
// context and does not select the handler, so callers must pass a function and a name that belong
// together.
CommandResult call(shell::App& app, const CommandFn& fn, std::string name,
                        nlohmann::json args = nlohmann::json::object()) {
  CommandContext context(app, std::move(name), std::move(args), "main");
  return fn(context);
}

// A missing or cut-off file makes the parser throw, which gtest reports as a failure of the
// running test.
nlohmann::json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

// Gives the index of the first event with this name, for comparing order. A missing event records
// a failure and yields names.size(), which is larger than any real index.
std::ptrdiff_t position(const std::vector<std::string>& names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  EXPECT_NE(it, names.end()) << "no event " << name;
  return it - names.begin();
}

// The ASSERTs leave only this helper, so the calling test carries on after a failure. An empty
// folder is refused first because "audio.mp4" would otherwise be looked up in the working folder.
void expect_saved(const std::filesystem::path& folder) {
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(std::filesystem::exists(folder / "audio.mp4")) << folder;
  EXPECT_GT(std::filesystem::file_size(folder / "audio.mp4"), 1000u);
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
}

// Follows one recording from start to stop and checks the events, the command answers and the
// files against each other. The steps depend on order: the transcript has to show up in the
// history before the stop, since the stop closes its channel.
TEST(RecordingLifecycle, a_short_meeting_records_and_stops_in_order_keeping_audio_and_transcript) {
  LifecycleRig rig;
  test::TempDir scratch;
  const auto speech = test::speech_file(scratch, 0.3, 3.0, 1.0);
  auto& auto_stop = rig.recording->auto_stop;
  const auto generation = auto_stop.generation.load();
  // Plants a leftover end time so the checks after the start can tell that it was cleared to 0.
  // The generation must also rise by exactly one.
  auto_stop.scheduled_end.store(1'700'000'000'000);

  ASSERT_TRUE(start_recording_chosen_devices(rig.app, "VirtualMic (input)", "MeetSink (output)", "Standup").ok());
  EXPECT_TRUE(rig.recording->is_recording.load());
  EXPECT_EQ(auto_stop.generation.load(), generation + 1);
  EXPECT_EQ(auto_stop.scheduled_end.load(), 0);
  auto started = rig.events.named("recording-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (nlohmann::json{{"devices", {"VirtualMic (input)", "MeetSink (output)"}},
                                        {"message", "Recording started with custom devices and parallel processing"},
                                        {"workers", 3}}));
  const auto folder = rig.meeting_folder();
  EXPECT_EQ(*call(rig.app, get_meeting_folder_path, "get_meeting_folder_path"), folder.string());
  EXPECT_EQ(*call(rig.app, get_recording_meeting_name, "get_recording_meeting_name"), "Standup");
  // The refused second start must not disturb the running one; the stop event further down still
  // has to carry the name "Standup".
  EXPECT_EQ(start_recording_chosen_devices(rig.app, "VirtualMic (input)", std::nullopt, "Again").error_text(),
            "Recording already in progress");

  auto player = test::play("mic_feed", speech);
  ASSERT_TRUE(player);
  player->wait(30s);

  transcription::TranscriptUpdate update;
  update.text = "And so my fellow Americans";
  update.timestamp = "00:00:01";
  update.source = "Audio";
  update.sequence_id = 7;
  update.audio_start_time = 0.3;
  update.audio_end_time = 2.4;
  update.duration = 2.1;
  update.speaker = "You";
  // The transcript reaches the recording as a value on its channel; the event bus, which only the
  // interface reads, is not a way in.
  ASSERT_NE(rig.transcripts, nullptr);
  // The bus copy gets number 8 and goes out before the real update. If the bus were a way in, the
  // history would hold two entries or start with seg_8, not the single seg_7 expected below.
  transcription::TranscriptUpdate on_the_bus = update;
  on_the_bus.sequence_id = 8;
  rig.app.emit("transcript-update", nlohmann::json::parse(on_the_bus.to_json_text()));
  ASSERT_TRUE(rig.transcripts->send(update));
  nlohmann::ordered_json history;
  // The channel is read on another thread, so the history is polled for up to 500 * 10 ms, about 5
  // seconds. If nothing arrives, the size check below fails.
  for (int i = 0; i < 500 && history.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    history = *call(rig.app, get_transcript_history, "get_transcript_history");
  }
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], "seg_7");

  const auto save_path = rig.dir / "exports" / "standup.wav";
  auto stopped = call(rig.app, stop_recording, "stop_recording", {{"args", {{"save_path", save_path.string()}}}});
  ASSERT_TRUE(stopped.ok()) << stopped.error_text();
  EXPECT_TRUE(stopped->is_null());
  EXPECT_FALSE(rig.recording->is_recording.load());
  EXPECT_FALSE(rig.recording->manager.lock());
  // The save path names a folder outside the recordings folders: none is made there.
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "exports"));

  std::vector<std::string> stages;
  // Progress events that carry a "detailed" field are left out, so only the main stages are
  // compared, in the order they were sent.
  for (const auto& p : rig.events.named("recording-shutdown-progress"))
    if (!p.contains("detailed")) stages.push_back(p["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"stopping_audio", "processing_transcripts", "unloading_model",
                                              "finalizing", "complete"}));
  const auto names = rig.events.names();
  // The files must be saved before the stop is announced, because whoever hears
  // "recording-stopped" is given the folder path and may read it at once. Nothing may follow that
  // event.
  EXPECT_LT(position(names, "recording-saved"), position(names, "recording-stopped"));
  EXPECT_EQ(names.back(), "recording-stopped");
  EXPECT_EQ(rig.events.named("recording-stopped")[0],
            (nlohmann::json{{"folder_path", folder.string()},
                            {"meeting_name", "Standup"},
                            {"message", "Recording stopped - frontend will save after all transcripts received"}}));

  expect_saved(folder);
  auto metadata = read_json(folder / "metadata.json");
  // The metadata holds the bare device names: "VirtualMic (input)" from the start call is stored
  // as "VirtualMic".
  EXPECT_EQ(metadata["devices"], (nlohmann::json{{"microphone", "VirtualMic"}, {"system_audio", "MeetSink"}}));
  auto transcripts = read_json(folder / "transcripts.json");
  ASSERT_EQ(transcripts["segments"].size(), 1u);
  EXPECT_EQ(transcripts["segments"][0]["text"], "And so my fellow Americans");
  EXPECT_GT(rig.segments->load(), 0u) << "the played speech reached transcription";

  // The channel closed with the save: a late transcript is refused (its sender logs it), not lost
  // unseen.
  EXPECT_FALSE(rig.transcripts->send(update));
  EXPECT_EQ(read_json(folder / "transcripts.json")["segments"].size(), 1u);
}

// Starts without a name or chosen devices, then ends through the exit event instead of the stop
// command. The results are checked without waiting, so handling the event has to finish the whole
// stop and save before it returns.
TEST(RecordingLifecycle, quitting_stops_and_saves_a_recording_on_the_default_devices) {
  LifecycleRig rig;
  ASSERT_TRUE(start_recording_default_devices(rig.app, std::nullopt).ok());
  auto started = rig.events.named("recording-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["devices"], (nlohmann::json{"Default Microphone", "Default System Audio"}));
  EXPECT_EQ(started[0]["message"], "Recording started successfully with parallel processing");
  const std::string name = *call(rig.app, get_recording_meeting_name, "get_recording_meeting_name");
  // rfind with position 0 can match only at the beginning, which makes this a prefix test. The
  // rest of the generated name is left open and compared later with the name in the stop event.
  EXPECT_EQ(name.rfind("Meeting, ", 0), 0u) << name;
  // Lets some audio be captured, since expect_saved wants an audio file of more than 1000 bytes.
  std::this_thread::sleep_for(1500ms);

  app::ExitHooks hooks;
  hooks.stop_recording = [&rig](shell::App& app) { stop_recording_for_exit(*rig.recording, app); };
  app::handle_run_event(rig.app, app::RunEvent::exit, hooks);

  EXPECT_FALSE(rig.recording->is_recording.load());
  auto stopped = rig.events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["meeting_name"], name);
  expect_saved(rig.meeting_folder());
}

// No stop is requested here: a reported capture error alone has to end the recording, and what was
// captured until then must still be saved as completed.
TEST(RecordingLifecycle, capture_ended_by_the_error_policy_stops_the_recording_and_keeps_its_audio) {
  LifecycleRig rig;
  ASSERT_TRUE(start_recording_chosen_devices(rig.app, "VirtualMic (input)", std::nullopt, "Glitchy").ok());
  EXPECT_EQ(rig.events.named("recording-started")[0]["devices"],
            (nlohmann::json{"VirtualMic (input)", "Default System Audio"}));
  std::this_thread::sleep_for(1200ms);
  std::shared_ptr<RecordingState> state;
  {
    // The manager is held only long enough to copy the shared state pointer. It is let go before
    // the error is reported, so the test is not still holding it when the resulting stop needs to
    // give it up.
    auto held = rig.recording->manager.lock();
    ASSERT_TRUE(held);
    state = held->state();
  }
  state->report_audio_error(AudioErrorType::PermissionDenied);

  // The stop runs apart from the reporting call, so the test waits for its last event, up to 60
  // seconds, before looking at flags and files.
  ASSERT_TRUE(rig.events.wait_for("recording-stopped", 60s));
  EXPECT_FALSE(rig.recording->is_recording.load());
  const auto names = rig.events.names();
  // The interface must learn the reason before it learns that the recording ended.
  EXPECT_LT(position(names, "recording-error"), position(names, "recording-stopped"));
  EXPECT_EQ(rig.events.named("recording-error")[0], "Microphone permission denied");
  EXPECT_EQ(rig.events.named("recording-stopped")[0]["meeting_name"], "Glitchy");
  expect_saved(rig.meeting_folder());
}

}  // namespace
}  // namespace vl::audio
