/*
 * Exercises the level meters, the device monitor, the meeting-app detector and the bridge commands
 * against a live test sound server. The in-process tests that listen for events share one pattern:
 * an App is built, an Events collector subscribes, a monitor starts, real audio is played or
 * recorded, and the timestamped payloads are judged afterwards. Emission happens while the test
 * thread sleeps or polls, so the collector guards its list with a mutex and hands out copies.
 * Declaration order matters there: app, then collector, then monitor, so that destruction ends the
 * monitor first. The bridge tests instead drive a running program and compare its HTTP answers.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/capture/simple_level_monitor.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/devices/discovery.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "audio/devices/pulse_library.hpp"
#include "e2e/bridge/running_app.hpp"
#include "pulse_rig.hpp"
#include "shell/app.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

// Everything an App emitted under one event name, with the time it arrived.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> got;
  // The listener keeps a bare pointer to this object, so the object must neither move nor die
  // while the app can still emit.
  Events(shell::App& app, std::string name) {
    app.listen(std::move(name), [this](const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      got.emplace_back(std::chrono::steady_clock::now(), p);
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // Returns the list by value, so callers can walk it without the lock while further events
  // arrive.
  auto copy() {
    std::lock_guard lock(mutex);
    return got;
  }
};

TEST(PulseLevelMonitor, emits_levels_ten_times_a_second_and_sees_the_speech) {
  shell::App app;
  Events levels(app, "audio-levels");
  MicrophoneLevelMonitor monitor(make_pulse_host());
  ASSERT_TRUE(monitor.start(app, std::string("VirtualMic")).ok());
  EXPECT_TRUE(monitor.active());
  // Half a second of silence before playback leaves room for about five events at ten a second;
  // the check on quiet_before asks for three.
  std::this_thread::sleep_for(500ms);
  test::TempDir dir;
  auto player = test::play("mic_feed", test::speech_file(dir, 0.0, 2.0, 0.0));
  ASSERT_TRUE(player);
  auto started = std::chrono::steady_clock::now();
  player->wait(10s);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(monitor.stop().ok());
  EXPECT_FALSE(monitor.active());
  // Copied only after stop, so the count taken next is the baseline for showing that nothing is
  // emitted later.
  auto got = levels.copy();
  auto count_after_stop = levels.size();

  int quiet_before = 0, active_during = 0;
  for (const auto& [at, p] : got) {
    ASSERT_EQ(p["levels"].size(), 1u);
    const auto& l = p["levels"][0];
    EXPECT_EQ(l["device_name"], "VirtualMic");
    EXPECT_EQ(l["device_type"], "input");
    EXPECT_GT(p["timestamp"].get<std::uint64_t>(), 0u);
    bool active = l["is_active"].get<bool>();
    if (at < started && !active) ++quiet_before;
    // The window skips both edges of the two seconds of speech, where start-up delay or the end of
    // playback could show silence. Its 1.5 s hold about 15 events, of which 10 must be active,
    // which leaves room for pauses between words.
    if (at > started + 300ms && at < started + 1800ms && active) ++active_during;
  }
  auto span = std::chrono::duration<double>(got.back().first - got.front().first).count();
  // N events enclose N - 1 intervals: 31 events spread over 3.0 s give 30 / 3.0 = 10 a second.
  double rate = static_cast<double>(got.size() - 1) / span;
  EXPECT_NEAR(rate, 10.0, 1.5);
  EXPECT_GE(quiet_before, 3);
  EXPECT_GE(active_during, 10);
  // Three intervals' worth of waiting, enough for a thread that survived the stop to betray
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(levels.size(), count_after_stop);

  // Reuses the stopped monitor: a failed start has to name the device in its error and leave the
  // monitor inactive.
  auto missing = monitor.start(app, std::string("No Such Mic"));
  EXPECT_EQ(missing.error_text(), "microphone 'No Such Mic' was not found");
  EXPECT_FALSE(monitor.active());
}

// Waits until what arrived satisfies `done`, for at most `limit`.
template <typename Done>
bool until(Events& events, Done done, std::chrono::milliseconds limit = 20s) {
  // The predicate runs on a fresh copy every 20 ms, so it needs no lock. It is tried before the
  // deadline is checked, so events that are already sufficient succeed even with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(events.copy())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(PulseLevelMonitor, the_system_audio_meter_follows_what_the_output_device_plays) {
  shell::App app;
  Events system(app, "system-audio-levels");
  Events microphone(app, "audio-levels");
  SystemLevelMonitor monitor(make_pulse_host());
  ASSERT_TRUE(monitor.start(app, std::string("MeetSink")).ok());
  EXPECT_TRUE(monitor.active());
  const auto quiet = [](const auto& got) {
    return std::count_if(got.begin(), got.end(), [](const auto& e) { return !e.second["levels"][0]["is_active"].template get<bool>(); });
  };
  // Silence has to be seen first; otherwise a meter stuck on active would pass the check for
  // speech below.
  ASSERT_TRUE(until(system, [&](const auto& got) { return quiet(got) >= 3; })) << "silent before anything plays";

  test::TempDir dir;
  auto player = test::play("meet_sink", test::speech_file(dir, 0.0, 2.0, 0.0));
  ASSERT_TRUE(player);
  // Asks for one event that is both flagged active and above an RMS of 0.01, so neither the flag
  // nor the level can satisfy it alone. Polling avoids guessing how soon playback starts.
  ASSERT_TRUE(until(system, [](const auto& got) {
    return std::any_of(got.begin(), got.end(), [](const auto& e) {
      const auto& l = e.second["levels"][0];
      return l["is_active"].template get<bool>() && l["rms_level"].template get<double>() > 0.01;
    });
  })) << "the meter never heard what MeetSink played";
  player->wait(10s);
  ASSERT_TRUE(monitor.stop().ok());
  EXPECT_FALSE(monitor.active());
  for (const auto& [at, p] : system.copy()) {
    ASSERT_EQ(p["levels"].size(), 1u);
    EXPECT_EQ(p["levels"][0]["device_name"], "MeetSink");
    EXPECT_EQ(p["levels"][0]["device_type"], "output");
  }
  // Both collectors listen on the same app, so a system meter emitting under the wrong event name
  // would be counted here.
  EXPECT_EQ(microphone.size(), 0u) << "the microphone's event is left to the microphone";
}

TEST(PulseLevelMonitor, concurrent_starts_leave_one_monitor_that_stop_ends) {
  shell::App app;
  Events levels(app, "audio-levels");
  MicrophoneLevelMonitor monitor(make_pulse_host());
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    // Both threads race to start the same monitor, and each must be told it succeeded, whichever
    // comes first. The atomic sum lets them report without a lock.
    starters.emplace_back([&] { started += monitor.start(app, std::string("VirtualMic")).ok(); });
  }
  for (auto& t : starters) t.join();
  ASSERT_EQ(started, 2);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(monitor.stop().ok());
  auto got = levels.copy();
  ASSERT_GE(got.size(), 5u);
  // Counts back from the last event rather than from the clock, so the delay of stopping does not
  // thin the window. One thread at ten a second puts about 11 events in it, both ends included;
  // two threads would put in about 20, well over the limit of 13.
  const auto window = got.back().first - 1s;
  std::size_t last_second = 0;
  for (const auto& [at, p] : got) last_second += at >= window;
  EXPECT_LE(last_second, 13u) << "two monitor threads were emitting";
  const auto count_after_stop = levels.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(levels.size(), count_after_stop) << "a monitor thread outlived the stop";
}

TEST(PulseDeviceMonitor, reports_an_unplugged_device_and_its_return) {
  // The process id keeps the sink's name and description apart from those of another test process
  // on the same server.
  const std::string sink = "vl_unplug_" + std::to_string(::getpid());
  const std::string desc = "Unplug" + std::to_string(::getpid());
  const std::vector<std::string> load{"load-module", "module-null-sink", "sink_name=" + sink,
                                      "sink_properties=device.description=" + desc};
  // pactl prints the index of the module it loaded, and that text is what unload-module needs
  // later.
  auto module = test::pactl(load);
  // The callable owns the host, so the host lives as long as the monitor keeps the callable, and
  // each call lists the devices afresh.
  AudioDeviceMonitor monitor([host = make_pulse_host()] { return list_audio_devices(*host); });
  ASSERT_TRUE(monitor.start_device_monitor(nullptr, std::make_shared<AudioDevice>(AudioDevice{desc, DeviceDirection::Output})).ok());
  // Drains the queue on every poll and throws away events of other kinds, so the waits must be
  // made in the order the events are expected. If one drain holds several of the wanted kind, the
  // last one is returned.
  auto next_of = [&](DeviceEvent::Kind kind, std::chrono::milliseconds limit) {
    std::optional<DeviceEvent> found;
    test::eventually([&] {
      while (auto e = monitor.try_next_event())
        if (e->kind == kind) found = *e;
      return found.has_value();
    }, limit);
    return found;
  };
  // The new sink must be noticed before it is unloaded, which shows that the monitor is already
  // watching when the device vanishes.
  ASSERT_TRUE(next_of(DeviceEvent::Kind::DeviceListChanged, 4s));
  test::pactl({"unload-module", module});
  auto lost = next_of(DeviceEvent::Kind::DeviceDisconnected, 10s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->device_name, desc);
  EXPECT_EQ(lost->device_type, MonitoredDeviceType::SystemAudio);
  module = test::pactl(load);
  auto back = next_of(DeviceEvent::Kind::DeviceReconnected, 5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_name, desc);
  // Stopping first keeps the final unload from being seen as another disconnection.
  monitor.stop();
  test::pactl({"unload-module", module});
}

TEST(PulseMeetingApps, offers_a_program_named_like_a_meeting_app_that_uses_the_microphone) {
  test::TempDir dir;
  auto zoom = dir / "zoom";
  // The detector goes by the program's name, so pacat is copied under the name zoom; the copy then
  // needs execute permission to be spawned.
  std::filesystem::copy_file("/usr/bin/pacat", zoom);
  std::filesystem::permissions(zoom, std::filesystem::perms::owner_all);
  auto file = test::speech_file(dir, 0.0, 2.0, 0.0);
  // This recording stream is what makes the program a user of the microphone, as input_active
  // checks below; the data itself is discarded.
  auto recording = test::play("virtual_mic", "/dev/null", zoom.string(), {"--record"});
  auto playing = test::play("meet_sink", file, zoom.string(), {"--playback", "--file-format=wav"});
  ASSERT_TRUE(recording && playing);

  shell::App app;
  Events offers(app, "meeting-call-detected");
  MeetingAppDetectionHooks hooks;
  hooks.is_recording = [] { return false; };
  // The program's way to the server: the module beside the test program, loaded by the first scan.
  auto sound = std::make_shared<PulseLibrary>();
  // The hook owns a share of the library, so successive scans use the same loaded instance for as
  // long as the hook exists.
  hooks.detect = [sound] { return detect_meeting_apps([&sound] { return sound->scan_audio_sessions(); }); };
  MeetingAppDetector detector(hooks);
  auto started = std::chrono::steady_clock::now();
  detector.start(app);
  ASSERT_TRUE(test::eventually([&] { return offers.size() > 0; }, 12s));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 3500ms);  // seen for four seconds first
  auto got = offers.copy();
  EXPECT_EQ(got[0].second, nlohmann::json({{"app_key", "zoom"}, {"app_name", "Zoom"}, {"browser", false}}));
  {
    auto presence = detector.presence();
    ASSERT_TRUE(presence);
    const auto& apps = presence->apps;
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].app_key, "zoom");
    EXPECT_TRUE(apps[0].input_active);
  }
  detector.shutdown();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(offers.size(), 1u);  // offered once per presence
}

TEST(PulseBridge, get_audio_devices_lists_the_test_devices) {
  test::RunningApp running;
  ASSERT_TRUE(running.ready());
  auto r = running.call("get_audio_devices");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto devices = nlohmann::ordered_json::parse(r->body);
  // Searches the raw text rather than the parsed JSON, so key order and the absence of spaces are
  // part of what is tested.
  auto has = [&](const char* text) { return r->body.find(text) != std::string::npos; };
  EXPECT_TRUE(has(R"({"name":"VirtualMic","device_type":"Input"})")) << r->body;
  EXPECT_TRUE(has(R"({"name":"MeetSink","device_type":"Output"})")) << r->body;
  EXPECT_TRUE(devices.is_array());
  auto echo = running.call("echo_cancellation_supported");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "false");
}

TEST(PulseBridge, level_monitoring_commands_reach_the_programs_monitor) {
  test::RunningApp running;
  ASSERT_TRUE(running.ready());
  // Folds status and body into one string such as "200 true", so a single comparison covers both,
  // and a missing reply reads as "no answer" instead of dereferencing null.
  auto answer = [&](const std::string& command, const std::string& body = "{}") {
    auto r = running.call(command, body);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(answer("is_audio_level_monitoring"), "200 false");
  EXPECT_EQ(answer("start_audio_level_monitoring", R"({"deviceNames": ["VirtualMic"]})"), "200 null");
  EXPECT_EQ(answer("is_audio_level_monitoring"), "200 true");
  EXPECT_EQ(answer("stop_audio_level_monitoring"), "200 null");
  EXPECT_EQ(answer("is_audio_level_monitoring"), "200 false");
  // The system audio's meter beside it: a named output device, or the default one.
  for (const char* body : {R"({"deviceName": "MeetSink"})", R"({"deviceName": null})", "{}"}) {
    EXPECT_EQ(answer("start_system_level_monitoring", body), "200 null") << body;
    EXPECT_EQ(answer("stop_system_level_monitoring"), "200 null") << body;
  }
  // A number where a name belongs must be refused. Only the status and the space after it are
  // compared, which leaves the error's wording free.
  EXPECT_EQ(answer("start_system_level_monitoring", R"({"deviceName": 7})").substr(0, 4), "422 ");
}

}  // namespace
}  // namespace vl::audio
