/*
 * Drives the ordered shutdown of a recording through stop_recording_and_save, with fakes standing
 * in for the recording, the transcription task and the speech engines. The fakes write their calls
 * into one shared Journal, so a test checks the order of a shutdown by comparing a list of
 * strings. RecordingHooks carries the fakes into the stop, the task goes in through the service's
 * own slot, and shortened limits let timeouts happen within a test. Outcomes are read from the
 * journal, the collected app events, the log lines and the service's flags. The last two tests
 * leave the stop sequence: one flushes real state and streams on a fake host, the other checks how
 * a start is chosen.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/recording_adapters.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "recording/late_answers.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_state.hpp"
#include "recording/ordered_stop.hpp"
#include "runtime/cancel_token.hpp"
#include "support/app_events.hpp"
#include "unit/audio_devices/fake_host.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

using test::Events;

// Notes the order of what the shutdown does to its parts.
struct Journal {
  // Steps arrive from several threads, since a wait or a save that outlives its time limit goes on
  // after the stop has returned. A test that reads steps while such work may still run has to take
  // this lock as well.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// Stands in for the recording being stopped: its folder, name, segments and save result are set by
// the test, and its stop and save leave a journal entry.
struct FakeRecording final : StoppableRecording {
  Journal& journal;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
  // Runs inside the save, before its journal entry. A test that blocks here holds the save open,
  // and "save" stays out of the journal until it lets go.
  std::function<void()> on_save;
  Status saved = ok();
  std::vector<TranscriptFileSegment> segments;
  FakeRecording(Journal& j, std::optional<std::filesystem::path> f, std::optional<std::string> n)
      : journal(j), folder(std::move(f)), name(std::move(n)) {}
  void stop_streams_with_flush() override { journal.add("stop streams"); }
  Status save_recording(shell::App&) override {
    if (on_save) on_save();
    journal.add("save");
    return saved;
  }
  std::optional<std::filesystem::path> meeting_folder() const override { return folder; }
  std::optional<std::string> meeting_name() const override { return name; }
  std::vector<TranscriptFileSegment> transcript_segments() const override { return segments; }
};

struct FakeTask final : TranscriptionTask {
  Journal& journal;
  // Cancelling this is what ends wait(). Cancelled before the stop, the task counts as already
  // finished; never cancelled, it is one that hangs.
  rt::CancelToken finish;
  Status outcome = ok();
  bool remote = false;  // a remote service's segments, which the task can hand over
  // The sink taken at an accepted hand-over. It stays null when the offer was refused or never
  // made, which the tests use to tell the cases apart.
  std::shared_ptr<transcription::LateTranscripts> late;
  explicit FakeTask(Journal& j) : journal(j) {}
  // The entry is written before the answer is decided, so a refused offer shows up in the journal
  // too. A local task therefore leaves one "hand over" and keeps no sink.
  bool hand_over(std::shared_ptr<transcription::LateTranscripts> sink) override {
    journal.add("hand over");
    if (!remote) return false;
    late = std::move(sink);
    return true;
  }
  // For a remote task this releases wait() and then tells the sink that no more answers come. A
  // local task just notes the call and goes on running, so a test with a hanging local task has to
  // cancel finish itself.
  void give_up_service() override {
    journal.add("give up service");
    if (!remote) return;
    finish.cancel();
    if (late) late->finished();
  }
  Status wait() override {
    // Waits in slices of an hour and starts again after each, so the time running out never counts
    // as the end of the task.
    while (!finish.wait_for(1h)) {
    }
    journal.add("transcription done");
    return outcome;
  }
};

// Holds a model name until it is unloaded. The first unload empties it and answers true, a
// repeated one answers false, and both are journalled.
struct FakeEngine final : speech::ModelHolder {
  Journal& journal;
  std::string label;
  std::optional<std::string> model;
  FakeEngine(Journal& j, std::string l, std::optional<std::string> m) : journal(j), label(std::move(l)), model(std::move(m)) {}
  std::optional<std::string> get_current_model() const override { return model; }
  bool unload_model() override {
    journal.add("unload " + label);
    return std::exchange(model, std::nullopt).has_value();
  }
};

// Hooks over the fakes; the provider is what the configuration answers.
RecordingHooks hooks_for(Journal& journal, std::shared_ptr<StoppableRecording> recording,
                         Result<std::optional<std::string>> provider = std::optional<std::string>{}) {
  RecordingHooks hooks;
  // The recording sits behind a second shared pointer so that copies of the hooks share one slot.
  // The first take gets the recording and leaves null, so a later stop with the same hooks finds
  // nothing to save.
  auto slot = std::make_shared<std::shared_ptr<StoppableRecording>>(std::move(recording));
  hooks.take_recording = [slot] { return std::exchange(*slot, nullptr); };
  // The journal is captured by reference here and in the engines, so it must outlive the hooks and
  // any thread still using them.
  hooks.clear_whisper_context = [&journal] { journal.add("clear whisper"); };
  hooks.clear_recording_vocabulary = [&journal] { journal.add("clear vocabulary"); };
  hooks.transcript_provider = [provider](shell::App&) { return provider; };
  // Both engines start with a model loaded, so the journal shows which one the stop picked rather
  // than which one had something to unload.
  auto whisper = std::make_shared<FakeEngine>(journal, "whisper", "base.en");
  auto parakeet = std::make_shared<FakeEngine>(journal, "parakeet", "tdt");
  hooks.whisper_engine = [whisper] { return whisper; };
  hooks.parakeet_engine = [parakeet] { return parakeet; };
  return hooks;
}

// Keeps the limits in proportion while making them short: the service's answer time (100ms) ends
// well before the transcription limit (300ms), and a progress interval of 40ms fits several times
// into that wait.
ShutdownLimits quick_limits() {
  ShutdownLimits limits;
  limits.service_answer = 100ms;
  limits.transcription = 300ms;
  limits.transcript_config = 300ms;
  limits.save = 300ms;
  limits.progress_interval = 40ms;
  return limits;
}

struct ShutdownTest : ::testing::Test {
  shell::App app;
  Events events{app};
  Journal journal;
  // Last, so that its threads are joined while the journal still exists.
  RecordingService service;
  // A stop on a service that is not recording returns early with success, so without this flag the
  // tests would pass through the stop without running it.
  void SetUp() override { service.is_recording.store(true); }
  // Leaves out the detailed reports, whose number depends on how long the transcription wait took.
  // What remains is one value per stage, which can be compared exactly.
  std::vector<int> progress() {
    std::vector<int> out;
    for (auto& p : events.named("recording-shutdown-progress"))
      if (!p.contains("detailed")) out.push_back(p["progress"].get<int>());
    return out;
  }
};

TEST_F(ShutdownTest, stop_without_recording_succeeds_and_touches_nothing) {
  service.is_recording.store(false);
  auto task = std::make_shared<FakeTask>(journal);
  service.transcription_task.set(task);
  auto hooks = hooks_for(journal, std::make_shared<FakeRecording>(journal, "/m", "M"));
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks, quick_limits()).ok());
  EXPECT_TRUE(events.named("recording-shutdown-progress").empty());
  EXPECT_TRUE(journal.steps.empty());
  // The task is still in its slot, so the early return came before the stop took anything over.
  EXPECT_TRUE(service.transcription_task.take().has_value());
}

TEST_F(ShutdownTest, runs_in_order_and_reports_folder_and_name) {
  auto recording = std::make_shared<FakeRecording>(journal, std::filesystem::path("/tmp/m/Standup"), "Standup");
  auto task = std::make_shared<FakeTask>(journal);
  // Finished before the stop begins, so the wait returns at once and no "hand over" entry appears
  // in the expected steps.
  task->finish.cancel();
  service.transcription_task.set(task);

  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(journal, recording), quick_limits()).ok());
  // The model is unloaded after the transcription that needs it and before the final save. The
  // whole list is compared, so an extra step fails the test just as a missing one does.
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"clear whisper", "clear vocabulary", "stop streams",
                                                     "transcription done", "unload whisper", "save"}));
  EXPECT_EQ(progress(), (std::vector<int>{20, 40, 70, 90, 100}));
  auto stopped = events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted by
  // default. It also pins the exact field names and message that listeners receive.
  EXPECT_EQ(stopped[0].dump(),
            R"({"folder_path":"/tmp/m/Standup","meeting_name":"Standup",)"
            R"("message":"Recording stopped - frontend will save after all transcripts received"})");
  EXPECT_FALSE(service.is_recording.load());
}

// A full disk at the stop: the recording still ends and reports its folder, but the stop does
// not answer success over audio it could not save.
TEST_F(ShutdownTest, a_failed_final_save_ends_the_recording_and_answers_why) {
  auto recording = std::make_shared<FakeRecording>(journal, std::filesystem::path("/tmp/m/Standup"), "Standup");
  recording->saved = fail("Failed to finalize audio: The disk is full: FFmpeg process failed with status: exit code: 1");
  auto stopped = stop_recording_and_save(service, app, {}, hooks_for(journal, recording), quick_limits());
  ASSERT_FALSE(stopped.ok());
  // The save's own text is placed between a fixed opening and a fixed closing sentence, so the
  // cause reaches the user unchanged.
  EXPECT_EQ(stopped.error_text(),
            "The recording ended but its audio could not be saved: Failed to finalize audio: The disk is full: FFmpeg "
            "process failed with status: exit code: 1. What reached the disk until then stays in the recording's "
            "folder.");
  EXPECT_EQ(journal.steps.back(), "save");
  EXPECT_EQ(events.named("recording-stopped").size(), 1u);
  EXPECT_FALSE(service.is_recording.load());
}

// The hook is connected but hands back null. The stages are still reported, while "stop streams"
// and "save" have nothing to act on, which leaves the unload as the last step.
TEST_F(ShutdownTest, empty_manager_still_reports_every_stage_with_null_folder) {
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(journal, nullptr), quick_limits()).ok());
  EXPECT_EQ(progress(), (std::vector<int>{20, 40, 70, 90, 100}));
  auto stopped = events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0]["folder_path"].is_null());
  EXPECT_TRUE(stopped[0]["meeting_name"].is_null());
  EXPECT_EQ(journal.steps.back(), "unload whisper");
  EXPECT_FALSE(service.is_recording.load());
}

// Folder and name are reported as a pair: a missing name turns the folder null as well, although
// the recording has one. Storing in the library follows a different rule and accepts a recording
// without a name.
TEST_F(ShutdownTest, folder_without_name_gives_null_for_both) {
  auto recording = std::make_shared<FakeRecording>(journal, std::filesystem::path("/tmp/m/x"), std::nullopt);
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(journal, recording), quick_limits()).ok());
  auto stopped = events.named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0]["folder_path"].is_null());
  EXPECT_TRUE(stopped[0]["meeting_name"].is_null());
}

// The provider is compared with case, so "Parakeet" falls to whisper. No provider and a failed
// lookup end there too, so a model is unloaded even when the settings cannot be read.
TEST_F(ShutdownTest, only_exact_parakeet_provider_unloads_parakeet) {
  struct Case {
    Result<std::optional<std::string>> provider;
    const char* unloaded;
  };
  const std::vector<Case> cases = {
      {std::optional<std::string>("parakeet"), "unload parakeet"},
      {std::optional<std::string>("Parakeet"), "unload whisper"},
      {std::optional<std::string>("localWhisper"), "unload whisper"},
      {std::optional<std::string>{}, "unload whisper"},
      {Result<std::optional<std::string>>(fail("no settings")), "unload whisper"},
  };
  for (const auto& c : cases) {
    // A journal for each case keeps back() from seeing an earlier unload, and the recording flag
    // is set again because the previous stop cleared it.
    Journal j;
    service.is_recording.store(true);
    ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(j, nullptr, c.provider), quick_limits()).ok());
    EXPECT_EQ(j.steps.back(), c.unloaded) << (c.provider.ok() ? c.provider->value_or("none") : "error");
  }
}

// What the library hook received, in the journal's order.
struct Stored {
  // A store that follows a late save runs on another thread than the test, so reads need this lock
  // while that may still happen.
  std::mutex mutex;
  std::vector<StoppedRecording> recordings;
};

RecordingHooks storing_hooks(Journal& journal, std::shared_ptr<StoppableRecording> recording, Stored& stored) {
  auto hooks = hooks_for(journal, std::move(recording));
  // Both captures are references, so journal and stored must live until a late store has ended.
  // The journal entry comes before the push, so once a recording is visible here, its "store
  // meeting" entry has been written.
  hooks.store_meeting = [&journal, &stored](shell::App&, const StoppedRecording& r) -> Result<std::string> {
    journal.add("store meeting");
    std::lock_guard lock(stored.mutex);
    stored.recordings.push_back(r);
    return std::string("meeting-1");
  };
  return hooks;
}

TEST_F(ShutdownTest, the_saved_recording_is_stored_in_the_library_right_after_its_final_save) {
  test::LogLines logs;
  auto recording = std::make_shared<FakeRecording>(journal, std::filesystem::path("/tmp/m/Standup"), "Standup");
  TranscriptFileSegment first;
  first.id = "seg_0";
  first.text = "hello";
  TranscriptFileSegment second;
  second.id = "seg_1";
  second.text = "world";
  recording->segments = {first, second};
  Stored stored;
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, storing_hooks(journal, recording, stored), quick_limits()).ok());
  // No transcription task was set, so the steps go straight from stopping the streams to the
  // unload.
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"clear whisper", "clear vocabulary", "stop streams",
                                                     "unload whisper", "save", "store meeting"}));
  ASSERT_EQ(stored.recordings.size(), 1u);
  EXPECT_EQ(stored.recordings[0].folder, std::filesystem::path("/tmp/m/Standup"));
  EXPECT_EQ(stored.recordings[0].folder_text, "/tmp/m/Standup");
  EXPECT_EQ(stored.recordings[0].title, "Standup");
  ASSERT_EQ(stored.recordings[0].segments.size(), 2u);
  EXPECT_EQ(stored.recordings[0].segments[1].text, "world");
  EXPECT_EQ(logs.matching("Recording stored as meeting meeting-1 with 2 transcript segments").size(), 1u);
  // The interface is still told as before.
  EXPECT_EQ(events.named("recording-stopped").size(), 1u);
}

TEST_F(ShutdownTest, a_recording_without_a_folder_stores_nothing_and_one_without_a_name_is_a_meeting) {
  Stored stored;
  // Without a folder the library hook is not called at all; the recording's name "M" does not
  // change that.
  ASSERT_TRUE(stop_recording_and_save(service, app, {},
                                      storing_hooks(journal, std::make_shared<FakeRecording>(journal, std::nullopt, "M"),
                                                    stored),
                                      quick_limits())
                  .ok());
  EXPECT_TRUE(stored.recordings.empty());
  service.is_recording.store(true);
  ASSERT_TRUE(stop_recording_and_save(service, app, {},
                                      storing_hooks(journal, std::make_shared<FakeRecording>(journal, "/m/x", std::nullopt),
                                                    stored),
                                      quick_limits())
                  .ok());
  ASSERT_EQ(stored.recordings.size(), 1u);
  EXPECT_EQ(stored.recordings[0].title, "Meeting");
}

// Unlike a failed final save, a failed store does not turn the stop's answer into an error: the
// audio is already on disk, and the failure goes to the log.
TEST_F(ShutdownTest, a_failed_store_is_logged_and_the_stop_still_completes) {
  test::LogLines logs;
  auto hooks = hooks_for(journal, std::make_shared<FakeRecording>(journal, "/m", "M"));
  hooks.store_meeting = [](shell::App&, const StoppedRecording&) -> Result<std::string> {
    return fail("database is locked");
  };
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks, quick_limits()).ok());
  EXPECT_EQ(logs.matching("Failed to store the recording as a meeting: database is locked").size(), 1u);
  EXPECT_EQ(events.named("recording-stopped").size(), 1u);
  EXPECT_FALSE(service.is_recording.load());
}

TEST_F(ShutdownTest, a_save_past_its_time_limit_is_still_stored_when_it_ends) {
  std::promise<void> release;
  // Shared because on_save is a std::function, which needs a copyable callable, and a plain future
  // cannot be copied.
  auto released = release.get_future().share();
  auto recording = std::make_shared<FakeRecording>(journal, "/m", "M");
  recording->on_save = [released] { released.wait(); };
  Stored stored;
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, storing_hooks(journal, recording, stored), quick_limits()).ok());
  {
    // The stop gave up waiting after 300ms while the save is still blocked, so nothing may have
    // been stored yet: storing has to follow the end of the save, not the end of the stop.
    std::lock_guard lock(stored.mutex);
    EXPECT_TRUE(stored.recordings.empty());
  }
  release.set_value();
  // Polls for up to five seconds (500 times 10ms) and leaves as soon as the store shows up.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(stored.mutex);
      if (!stored.recordings.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(stored.mutex);
  EXPECT_EQ(stored.recordings.size(), 1u);
}

TEST_F(ShutdownTest, transcription_that_never_ends_is_given_up_and_model_still_unloaded) {
  test::LogLines logs;
  auto task = std::make_shared<FakeTask>(journal);
  service.transcription_task.set(task);
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(journal, nullptr), quick_limits()).ok());
  // The wording is fixed text: it names 10 minutes even though the limit in this test is 300ms.
  EXPECT_EQ(logs.matching("Transcription timeout (10 minutes) reached").size(), 1u);
  EXPECT_EQ(journal.steps.back(), "unload whisper");
  auto detailed = events.named("recording-shutdown-progress");
  std::erase_if(detailed, [](const nlohmann::json& p) { return !p.contains("detailed"); });
  ASSERT_FALSE(detailed.empty());
  // The first detailed report comes at the start of the wait, hence 0 seconds. It repeats the 40
  // of the stage it belongs to, so the overall progress does not move.
  EXPECT_EQ(detailed[0].dump(),
            R"j({"detailed":true,"elapsed_seconds":0,"message":"Processing transcripts... (0s elapsed)",)j"
            R"j("progress":40,"stage":"processing_transcripts"})j");
  // The reporter stopped with the wait: nothing more arrives.
  auto count = events.named("recording-shutdown-progress").size();
  // Three progress intervals of 40ms, enough for a reporter still running to add an event and
  // change the count.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(events.named("recording-shutdown-progress").size(), count);
  // The abandoned wait still runs on its own thread; let it end before the journal goes away.
  task->finish.cancel();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(journal.mutex);
      if (journal.steps.back() == "transcription done") break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(ShutdownTest, a_remote_service_still_busy_is_handed_over_to_the_stored_meeting_instead_of_waited_for) {
  test::LogLines logs;
  auto task = std::make_shared<FakeTask>(journal);
  task->remote = true;
  service.transcription_task.set(task);
  auto limits = quick_limits();
  limits.transcription = 1h;  // a wait for the task would never end
  auto recording = std::make_shared<FakeRecording>(journal, std::filesystem::path("/tmp/m/Late"), "Late");
  Stored stored;
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, storing_hooks(journal, recording, stored), limits).ok());
  // "transcription done" is missing on purpose: after the 100ms answer time the task accepted the
  // hand-over, and the stop went on to unload, save and store without waiting for it.
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"clear whisper", "clear vocabulary", "stop streams", "hand over",
                                                     "unload whisper", "save", "store meeting"}));
  ASSERT_TRUE(task->late);
  // The task knows its sink by the base type; the cast reaches the meeting id and shows that the
  // stop really passed a LateAnswers.
  auto late = std::dynamic_pointer_cast<LateAnswers>(task->late);
  ASSERT_TRUE(late);
  // Bound on a thread of the service, so that what it writes does not hold up the stop.
  for (int i = 0; i < 500 && !late->meeting_id(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late->meeting_id(), "meeting-1") << "bound to the meeting the stop stored";
  EXPECT_TRUE(service.late_answers.outstanding("meeting-1"));
  // With answers still outstanding, the log must not claim that the transcript is complete.
  EXPECT_TRUE(logs.matching("ZERO transcript chunks lost").empty());
  EXPECT_TRUE(logs.matching("no data lost").empty());
  // The program's end gives it up; the job then ends.
  service.late_answers.shutdown(5s);
  EXPECT_FALSE(service.late_answers.outstanding("meeting-1"));
  {
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(std::count(journal.steps.begin(), journal.steps.end(), "give up service"), 1);
  }

  // A local engine's task is waited for, and one that ends within the service's time is never
  // handed over.
  for (const bool local : {true, false}) {
    {
      std::lock_guard lock(journal.mutex);
      journal.steps.clear();
    }
    service.is_recording.store(true);
    auto waited = std::make_shared<FakeTask>(journal);
    // This one is finished before the stop starts, so the offer is never made. The local one
    // outlasts the answer time, is offered, refuses and is then waited for.
    if (!local) waited->finish.cancel();
    service.transcription_task.set(waited);
    std::jthread ends([&] {
      if (!local) return;
      // 300ms lies well past the 100ms answer time, so the offer is made before the task ends. The
      // transcription limit is still one hour here, so it cannot cut the wait short.
      std::this_thread::sleep_for(300ms);
      waited->finish.cancel();
    });
    ASSERT_TRUE(stop_recording_and_save(service, app, {}, hooks_for(journal, nullptr), limits).ok());
    std::vector<std::string> steps;
    {
      std::lock_guard lock(journal.mutex);
      steps = journal.steps;
    }
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "hand over"), local ? 1 : 0);
    // A missing "transcription done" would give end(), which is not less than any position, so
    // this also fails when the wait never finished.
    EXPECT_LT(std::find(steps.begin(), steps.end(), "transcription done"),
              std::find(steps.begin(), steps.end(), "unload whisper"))
        << "the stop waited for the task";
    EXPECT_FALSE(waited->late);
  }
}

// With no hook set, the stop still completes and emits its event. Each gap is visible in the log,
// and no successful unload is claimed.
TEST_F(ShutdownTest, unconnected_hooks_are_skipped_and_said_so) {
  test::LogLines logs;
  ASSERT_TRUE(stop_recording_and_save(service, app, {}, RecordingHooks{}, quick_limits()).ok());
  EXPECT_FALSE(logs.matching("is not connected").empty());
  EXPECT_TRUE(logs.matching("unloaded successfully").empty());
  EXPECT_EQ(events.named("recording-stopped").size(), 1u);
  EXPECT_FALSE(service.is_recording.load());
}

TEST_F(ShutdownTest, second_stop_during_a_shutdown_is_refused) {
  // saving tells the test that the first stop is inside its save; release lets that save end.
  // Calling set_value twice would throw, which holds here because the slot gives the recording out
  // once.
  std::promise<void> saving, release;
  auto released = release.get_future().share();
  auto recording = std::make_shared<FakeRecording>(journal, "/m", "M");
  recording->on_save = [&saving, released] {
    saving.set_value();
    released.wait();
  };
  auto limits = quick_limits();
  // Longer than the test needs, so the first stop is still waiting for its save when the second
  // one arrives, instead of having timed out.
  limits.save = 5s;
  auto hooks = hooks_for(journal, recording);
  auto first = std::async(std::launch::async, [&] { return stop_recording_and_save(service, app, {}, hooks, limits); });
  saving.get_future().wait();
  auto second = stop_recording_and_save(service, app, {}, hooks, limits);
  // A stop during a stop is an error, whereas a stop with no recording running succeeds quietly.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), "Recording is already being stopped");
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(events.named("recording-stopped").size(), 1u);
}

TEST(StopStreamsWithFlush, stops_state_and_streams_without_a_running_pipeline) {
  test::FakeHost host;
  host.add_input("USB Mic");
  auto state = RecordingState::create();
  // The callbacks write the chosen devices into the state, which is how the microphone checked at
  // the end got there in the first place.
  auto target = make_capture_target(
      state, [state](const AudioDeviceRef& d) { state->set_microphone_device(d); },
      [state](const AudioDeviceRef& d) { state->set_system_device(d); });
  AudioStreamManager streams(target, host);
  state->start();
  ASSERT_TRUE(
      streams.start_audio_streams(std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", DeviceDirection::Input}), nullptr)
          .ok());
  AudioPipelineManager pipeline;
  // The pipeline manager was never started, so the flush has nothing to drain and must still stop
  // the state, drop the stream and clear the device and the duration.
  stop_streams_with_flush(nullptr, *state, streams, pipeline);
  EXPECT_FALSE(state->is_recording());
  EXPECT_FALSE(streams.has_microphone_stream());
  EXPECT_FALSE(state->get_microphone_device());
  EXPECT_FALSE(state->recording_duration().has_value());
}

// Either device name leads to the chosen-devices start; a meeting name alone keeps the default
// one. The notification is sent after a successful start, and its failure does not change the
// answer.
TEST(StartWithDevicesBody, picks_the_start_and_never_fails_on_the_notification) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt microphone, system, meeting;
    Status start_result;
    Status notify_result;
    const char* expected_call;
    bool ok;
    bool notified;
  };
  // Absent values are written as "-" in the expected call: with just system set to "Desk
  // Speakers", microphone and meeting are empty and the call reads "chosen - Desk Speakers -".
  const std::vector<Case> cases = {
      {"no names", {}, {}, "Weekly", ok(), ok(), "default Weekly", true, true},
      {"only system", {}, "Desk Speakers", {}, ok(), ok(), "chosen - Desk Speakers -", true, true},
      {"start fails", "USB Mic", {}, {}, fail("No audio streams could be created"), ok(), "chosen USB Mic - -", false, false},
      {"notification fails", {}, {}, {}, ok(), fail("no notifier"), "default -", true, true},
  };
  shell::App app;
  for (const auto& c : cases) {
    std::string call;
    bool notified = false;
    RecordingHooks hooks;
    auto show = [](const Opt& v) { return v.value_or("-"); };
    hooks.start_chosen_devices = [&](shell::App&, Opt m, Opt s, Opt meeting) {
      call = "chosen " + show(m) + " " + show(s) + " " + show(meeting);
      return c.start_result;
    };
    hooks.start_default_devices = [&](shell::App&, Opt meeting) {
      call = "default " + show(meeting);
      return c.start_result;
    };
    hooks.show_recording_started_notification = [&](shell::App&, Opt) {
      notified = true;
      return c.notify_result;
    };
    auto result = start_recording_with_devices_body(app, c.microphone, c.system, c.meeting, hooks);
    EXPECT_EQ(call, c.expected_call) << c.name;
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (!c.ok) {
      // The start's error is passed on word for word, with nothing wrapped around it.
      EXPECT_EQ(result.error_text(), c.start_result.error_text()) << c.name;
    }
    EXPECT_EQ(notified, c.notified) << c.name;
  }
  // An unconnected start hook is an error here, while the stop skips missing hooks and succeeds: a
  // start that did nothing must not look like a running recording.
  auto missing = start_recording_with_devices_body(app, {}, {}, {}, RecordingHooks{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), "Recording start is not available");
}

}  // namespace
}  // namespace vl::audio
