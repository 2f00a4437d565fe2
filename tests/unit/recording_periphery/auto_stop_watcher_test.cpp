/*
 * Runs the auto-stop watcher on a virtual clock, so minutes of silence pass in moments and the
 * tick on which it acts can be counted exactly. The watcher runs on its own thread and reads
 * activity, meeting apps and recording flags through callbacks that the test controls. A test
 * changes a source while the watcher sleeps, moves time by one second and counts the steps until
 * the thread ends. The last two tests leave this setup and check that the real callbacks read the
 * recording slot and the app detector.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/meeting_app_detector.hpp"
#include "recording/auto_stop.hpp"
#include "recording/auto_stop_watcher.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_state.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "unit/audio_devices/fake_host.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using Apps = std::optional<std::vector<MeetingAppSession>>;

// One watcher on a virtual clock with sources the test controls. Each step waits until the
// watcher sleeps, lets the test change its sources, then moves time by one second.
struct Watcher {
  rt::VirtualClock clock;
  shell::App app;
  // A running count, not a level: raising it between two ticks is what the watcher sees as
  // activity, and leaving it alone is silence.
  std::atomic<std::uint64_t> activity{0};
  std::mutex apps_mutex;
  // An empty optional means no scan result is known, while an empty vector means a scan found no
  // meeting app. Only the second can show that an app has left.
  Apps apps;
  std::atomic<bool> recording{true}, paused{false}, stopping{false}, done{false};
  std::atomic<int> stops{0};
  // Read on the watcher's thread without a lock, so it has to be set before start().
  Status stop_result = ok();
  std::mutex events_mutex;
  std::vector<nlohmann::json> auto_stopped;
  std::uint64_t generation = 0;
  AutoStopState state;
  // Declared last so that it is destroyed first: its destructor joins the thread while the clock,
  // state and flags that thread uses still exist.
  std::jthread thread;

  Watcher() {
    // The sink runs on whichever thread emits, here the watcher's, so the list is locked. Other
    // events are dropped.
    app.set_event_sink([this](std::string_view, std::string_view event, const nlohmann::json& payload, std::string_view) {
      std::lock_guard lock(events_mutex);
      if (event == "recording-auto-stopped") auto_stopped.push_back(payload);
    });
  }
  ~Watcher() {
    // Joining alone would hang, since the watcher sleeps on a clock that only steps move. With the
    // flag cleared, the next tick makes it return. start() must have run before this, because
    // nothing but its thread sets `done`.
    recording = false;
    while (!done) step();
  }

  void start() {
    AutoStopSources s;
    s.activity_count = [this] { return activity.load(); };
    // The time argument is ignored: the test decides directly what the watcher sees and does not
    // model the age of a scan.
    s.meeting_apps = [this](std::uint64_t) {
      std::lock_guard lock(apps_mutex);
      return apps;
    };
    s.is_recording = [this] { return recording.load(); };
    s.is_paused = [this] { return paused.load(); };
    s.stop_under_way = [this] { return stopping.load(); };
    s.stop = [this](shell::App&) {
      ++stops;
      return stop_result;
    };
    s.state = &state;
    s.clock = &clock;
    // The generation is raised first and the new value handed to the watcher, so any later
    // increase tells it that its recording has been replaced.
    generation = ++state.generation;
    // The sources are copied into the thread because `s` ends with this function. The callbacks
    // inside still point at this object, which must stay where it is.
    thread = std::jthread([this, s] {
      run_auto_stop(app, generation, s);
      done = true;
    });
  }

  // False once the watcher has ended.
  bool step(const std::function<void()>& before = {}) {
    while (!done) {
      // The short timeout lets the loop look at `done` again, as the watcher may have ended
      // instead of going back to sleep. Changing the sources only while it sleeps guarantees that
      // the tick started by advance() sees them.
      if (!clock.wait_for_sleepers(1, 20ms)) continue;
      if (before) before();
      clock.advance(1s);
      return true;
    }
    return false;
  }
  // Steps until the watcher ends or `limit` steps ran; answers the steps taken.
  int run(int limit, const std::function<void()>& before = {}) {
    int n = 0;
    while (n < limit && step(before)) ++n;
    // The step whose tick triggers the stop is counted too; only the following one finds the
    // watcher gone and answers false.
    return n;
  }
  // Waits (real time) for the watcher to end after the last step.
  bool ended() {
    // Gives up after 500 waits of 2 ms, about one second, so a watcher that never ends fails the
    // test instead of hanging here.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(2ms);
    return done;
  }
  void set_apps(Apps value) {
    std::lock_guard lock(apps_mutex);
    apps = std::move(value);
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(events_mutex);
    return auto_stopped;
  }
};

std::int64_t wall_ms(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

TEST(AutoStopWatcher, stops_after_five_minutes_of_silence_that_follow_activity) {
  Watcher w;
  w.start();
  ASSERT_TRUE(w.step([&] { ++w.activity; }));  // tick 1 sees the first activity
  // 300 silent seconds: the stop comes with the 300th.
  EXPECT_EQ(w.run(400), 300);
  ASSERT_TRUE(w.ended());
  EXPECT_EQ(w.stops, 1);
  ASSERT_EQ(w.events().size(), 1u);
  EXPECT_EQ(w.events()[0].dump(), R"({"reason":"silence","silence_seconds":300})");
}

TEST(AutoStopWatcher, a_recording_silent_from_its_start_is_never_stopped) {
  Watcher w;
  w.start();
  // 700 seconds is more than twice the 300-second limit, so silence is not counted before the
  // first activity.
  EXPECT_EQ(w.run(700), 700);
  EXPECT_EQ(w.stops, 0);
  EXPECT_TRUE(w.events().empty());
}

TEST(AutoStopWatcher, stops_a_minute_after_the_scheduled_end) {
  Watcher w;
  w.start();
  ASSERT_TRUE(w.step([&] { ++w.activity; }));
  // Activity at tick 1 and 120 silent ticks bring the clock to second 121, already past the 60
  // silent seconds that apply once the end is reached.
  EXPECT_EQ(w.run(120), 120);  // two silent minutes, no end set yet
  EXPECT_EQ(w.stops, 0);
  // The next tick is the first one at or after the end.
  ASSERT_TRUE(w.step([&] { w.state.scheduled_end = wall_ms(w.clock) + 1000; }));
  // No further step is possible: silence from before the end counts, so the watcher stops on the
  // very tick that reaches it.
  EXPECT_EQ(w.run(5), 0);
  w.state.scheduled_end = 0;
  ASSERT_TRUE(w.ended());
  EXPECT_EQ(w.stops, 1);
  ASSERT_EQ(w.events().size(), 1u);
  // About 121 seconds have passed since the last activity, yet the event says 60: it carries the
  // limit of the rule and not the measured silence.
  EXPECT_EQ(w.events()[0].dump(), R"({"reason":"silence_after_scheduled_end","silence_seconds":60})");
}

TEST(AutoStopWatcher, stops_ten_silent_seconds_after_the_confirmed_meeting_app_left) {
  Watcher w;
  w.set_apps(std::vector<MeetingAppSession>{{"meet", "Meet", false, true, false}});
  w.start();
  // 31 ticks with the app on the microphone and audio moving: confirmed.
  EXPECT_EQ(w.run(31, [&] { ++w.activity; }), 31);
  // An empty list replaces the app, so the scan still answers but no longer finds it.
  ASSERT_TRUE(w.step([&] { w.set_apps(std::vector<MeetingAppSession>{}); }));
  // The tick that loses the app is already the first silent second, so nine more make ten.
  EXPECT_EQ(w.run(60), 9);
  ASSERT_TRUE(w.ended());
  ASSERT_EQ(w.events().size(), 1u);
  EXPECT_EQ(w.events()[0].dump(), R"({"reason":"meeting_app_closed","silence_seconds":10})");
}

TEST(AutoStopWatcher, paused_or_switched_off_counts_nothing_and_restarts_the_count) {
  for (const bool use_pause : {true, false}) {
    SCOPED_TRACE(use_pause ? "paused" : "switched off");
    Watcher w;
    w.start();
    ASSERT_TRUE(w.step([&] { ++w.activity; }));
    EXPECT_EQ(w.run(200), 200);
    ASSERT_TRUE(w.step([&] {
      if (use_pause) w.paused = true;
      else w.state.on_silence = false;
    }));
    // 400 suspended ticks would be enough to pass the limit even from zero, so nothing may be
    // counted during them.
    EXPECT_EQ(w.run(400), 400);
    EXPECT_EQ(w.stops, 0);
    // The stop comes 300 s after the suspension ends, not 100 s.
    ASSERT_TRUE(w.step([&] {
      w.paused = false;
      w.state.on_silence = true;
    }));
    // The tick that ends the suspension counts as second 1, and 299 more reach 300. No fresh
    // activity is needed; the activity from before the suspension still arms the rule.
    EXPECT_EQ(w.run(400), 299);
    ASSERT_TRUE(w.ended());
    EXPECT_EQ(w.stops, 1);
  }
}

TEST(AutoStopWatcher, ends_without_stopping_when_its_recording_is_over) {
  struct Case {
    const char* name;
    std::function<void(Watcher&)> end;
  };
  const std::vector<Case> cases = {
      {"a newer recording started", [](Watcher& w) { ++w.state.generation; }},
      {"the recording flag is clear", [](Watcher& w) { w.recording = false; }},
      {"a stop is under way", [](Watcher& w) { w.stopping = true; }},
  };
  for (const auto& c : cases) {
    Watcher w;
    w.start();
    ASSERT_TRUE(w.step([&] { ++w.activity; })) << c.name;
    EXPECT_EQ(w.run(299), 299) << c.name;  // one second short of the silence limit
    // The next tick would be the 300th silent second. The change is made just before it, so the
    // end-of-recording check has to win over the silence limit on the same tick.
    EXPECT_EQ(w.run(5, [&] { c.end(w); }), 1) << c.name;
    ASSERT_TRUE(w.ended()) << c.name;
    EXPECT_EQ(w.stops, 0) << c.name;
    EXPECT_TRUE(w.events().empty()) << c.name;
  }
}

TEST(AutoStopWatcher, a_refused_stop_is_logged_and_the_watcher_ends) {
  test::LogLines logs;
  Watcher w;
  w.stop_result = fail("Recording is already being stopped");
  w.start();
  ASSERT_TRUE(w.step([&] { ++w.activity; }));
  EXPECT_EQ(w.run(400), 300);
  ASSERT_TRUE(w.ended());
  // One attempt only: a refused stop is not tried again on later ticks.
  EXPECT_EQ(w.stops, 1);
  EXPECT_EQ(logs.matching("Auto-stop: meeting looks over (Silence), stopping recording").size(), 1u);
  EXPECT_EQ(logs.matching("Auto-stop: stop failed: Recording is already being stopped").size(), 1u);
}

TEST(AutoStopWatcher, the_real_sources_read_the_recording_slot) {
  RecordingService service;
  MeetingAppDetector detector;
  auto sources = default_auto_stop_sources(service, detector);
  ASSERT_FALSE(service.manager.lock());
  // Without a manager in the slot a stop has taken it: the watcher must not act.
  EXPECT_TRUE(sources.stop_under_way());
  EXPECT_FALSE(sources.is_paused());

  RecordingManagerEnv env;
  env.device_lister = [] { return Result<std::vector<AudioDevice>>(std::vector<AudioDevice>{}); };
  auto manager = std::make_unique<RecordingManager>(std::make_shared<test::FakeHost>(), std::move(env));
  // Taken before the move, so the test can still reach the state once the slot owns the manager.
  auto state = manager->state();
  service.manager.replace(std::move(manager));
  // A manager in the slot is enough here, even though its recording has not started yet.
  EXPECT_FALSE(sources.stop_under_way());
  state->start();
  // pause() needs a started state, hence the start() just before.
  ASSERT_TRUE(state->pause());
  EXPECT_TRUE(sources.is_paused());
  service.manager.take().reset();
}

TEST(AutoStopWatcher, the_real_sources_read_the_detections_last_scan) {
  rt::VirtualClock clock;
  MeetingAppDetectionHooks hooks;
  hooks.detect = [] { return Apps{{MeetingAppSession{"zoom", "Zoom", false, true, true}}}; };
  hooks.clock = &clock;
  MeetingAppDetector detector(hooks);
  RecordingService service;
  auto sources = default_auto_stop_sources(service, detector);
  const auto now_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
  };
  EXPECT_FALSE(sources.meeting_apps(now_ms())) << "no scan yet";

  shell::App app;
  detector.start(app);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first scan is done
  auto apps = sources.meeting_apps(now_ms());
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].app_key, "zoom");
  // `app` is declared after the detector and so is destroyed before it. Shutting down here ends
  // the detection while the app it was started with still exists.
  detector.shutdown();
}

}  // namespace
}  // namespace vl::audio
