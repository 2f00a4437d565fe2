/*
 * Checks stopping a recording from the tray: the returned status, the log lines, the menu hooks
 * and the events sent out. stop_recording_from_tray finds the RecordingService through the App, so
 * each test registers one and sets its hooks before the call. The cases are a stop that completes,
 * one that fails before anything is stopped, and one that arrives while another stop is held
 * halfway. Events collects event names under a lock for the checks afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_service.hpp"
#include "recording/recording_state.hpp"
#include "recording/ordered_stop.hpp"
#include "recording/tray_stop.hpp"
#include "shell/app.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

struct Events {
  std::mutex mutex;
  std::vector<std::string> names;
  explicit Events(shell::App& app) {
    // The sink captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving it.
    app.set_event_sink([this](std::string_view, std::string_view event, const nlohmann::json&, std::string_view) {
      std::lock_guard lock(mutex);
      names.emplace_back(event);
    });
  }
  bool saw(std::string_view name) {
    std::lock_guard lock(mutex);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

TEST(TrayStop, reports_completion_after_the_stop) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  shell::App app;
  auto service = std::make_shared<RecordingService>();
  app.manage(service);
  Events events(app);
  // Nothing is being recorded, and the tray's stop still has to report completion.
  ASSERT_FALSE(service->is_recording.load());
  std::atomic<int> stopping_menus{0};
  service->set_tray_hooks({.show_stopping = [&](shell::App&) { ++stopping_menus; }});
  test::LogCapture logs;
  ASSERT_TRUE(stop_recording_from_tray(app, "Tray"));
  EXPECT_TRUE(events.saw("recording-stop-complete"));
  EXPECT_EQ(stopping_menus, 1);
  EXPECT_TRUE(logs.has("app_lib::tray|Tray: Stopping recording...")) << logs.text();
  EXPECT_TRUE(logs.has("app_lib::tray|Tray: Recording stopped successfully")) << logs.text();
}

// Without a data folder the Stopping menu is taken back and nothing is stopped.
TEST(TrayStop, without_a_data_folder_the_menu_is_restored_and_the_error_answered) {
  test::ScopedEnv data("VANTIRO_DATA_DIR", "");
  test::ScopedEnv xdg("XDG_DATA_HOME", "");
  test::ScopedEnv home("HOME", "");
  shell::App app;
  auto service = std::make_shared<RecordingService>();
  app.manage(service);
  // Both hooks write to one list, so the comparison checks their order as well: stopping first,
  // then the update that takes it back.
  std::vector<std::string> tray;
  service->set_tray_hooks({.show_stopping = [&](shell::App&) { tray.push_back("stopping"); }});
  service->update_hooks([&](RecordingHooks& h) { h.update_tray_menu = [&](shell::App&) { tray.push_back("update"); }; });
  Events events(app);
  test::LogCapture logs;
  auto stopped = stop_recording_from_tray(app, "Auto-stop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error_text(), "Could not find the home folder: HOME is not set");
  EXPECT_EQ(tray, (std::vector<std::string>{"stopping", "update"}));
  EXPECT_TRUE(logs.has("app_lib::tray|Auto-stop: Stopping recording...")) << logs.text();
  EXPECT_TRUE(logs.has("app_lib::tray|Failed to get app data dir: Could not find the home folder: HOME is not set"))
      << logs.text();
  EXPECT_FALSE(events.saw("recording-stop-complete"));
}

TEST(TrayStop, a_second_stop_while_one_runs_is_refused_and_changes_nothing) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  std::atomic<int> tray_refreshes{0};
  auto service = std::make_shared<RecordingService>();
  service->update_hooks([&](RecordingHooks& h) { h.update_tray_menu = [&](shell::App&) { ++tray_refreshes; }; });

  // The first stop waits inside, right where it takes the recording out of its slot.
  service->is_recording = true;
  // inside reports that the first stop has reached take_recording, and release lets it go on.
  std::promise<void> inside, release;
  RecordingHooks first_hooks;
  // Returning null means there is no recording to finish; the first stop still succeeds at the end
  // and clears the flag.
  first_hooks.take_recording = [&]() -> std::shared_ptr<StoppableRecording> {
    inside.set_value();
    release.get_future().wait();
    return nullptr;
  };
  // A separate App for the first stop, so events sees what the second one sends.
  shell::App first_app;
  std::future<Status> first = std::async(std::launch::async, [&] {
    return stop_recording_and_save(*service, first_app, RecordingArgs{}, first_hooks);
  });
  // Without this wait the second stop could run first and would then not be refused.
  inside.get_future().wait();

  shell::App app;
  app.manage(service);
  Events events(app);
  test::LogCapture logs;
  auto second = stop_recording_from_tray(app, "Auto-stop");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error_text(), "Recording is already being stopped");
  EXPECT_TRUE(logs.has("app_lib::tray|Auto-stop: Failed to stop recording: Recording is already being stopped"))
      << logs.text();
  // Counted while the first stop is still held: the refused stop refreshes the menu once.
  EXPECT_EQ(tray_refreshes, 1);
  EXPECT_FALSE(events.saw("recording-stop-complete"));
  EXPECT_FALSE(events.saw("recording-stopped"));
  EXPECT_TRUE(service->is_recording.load()) << "the running stop still owns the flag";

  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(service->is_recording.load());
}

}  // namespace
}  // namespace vl::audio
