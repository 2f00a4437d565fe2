// The tray service against a recording icon and window: full and intermediate menus, the actions
// of the items and their failure paths.
#include "tray/tray_service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "support/log_capture.hpp"
#include "unit/shell/fake_window.hpp"
#include "support/test_env.hpp"

namespace vl::tray {
namespace {

using namespace std::chrono_literals;

// Keeps each menu it is given, so a test can look at the last one and also count how many updates
// took place.
class FakeIcon : public shell::TrayIcon {
 public:
  Status set_menu(const shell::MenuModel& menu) override {
    std::lock_guard lock(mutex);
    menus.push_back(menu);
    return ok();
  }
  Status set_tooltip(std::string_view text) override {
    tooltip = text;
    return ok();
  }
  Status set_title(std::string_view text) override {
    title = text;
    return ok();
  }
  Status set_visible(bool v) override {
    visible = v;
    return ok();
  }
  // The recording section's first line of the last menu.
  std::string recording_line() {
    // The front entry is the recording section only while the menu has no meeting lines, since
    // those come before it. Before the first menu the result is an empty string.
    std::lock_guard lock(mutex);
    return menus.empty() ? "" : menus.back().front().label;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return menus.size();
  }

  // Guards menus, which a scheduled update can extend from another thread while a test polls
  // count().
  std::mutex mutex;
  std::vector<shell::MenuModel> menus;
  // A start value the service does not set, so a test can tell "no call yet" from a call with the
  // normal text.
  std::string tooltip = "unset";
  std::string title = "unset";
  bool visible = false;
};

// Plays the recorder, onboarding, model and dictation services for one TrayService. A test sets
// the flags and results, clicks through handle_tray_menu_event and then reads calls, which holds
// the callbacks in the order they ran. The callbacks capture this, so the fixture must stay where
// it was built.
struct Fixture {
  shell::App app;
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::shared_ptr<test::FakeWindow> window = std::make_shared<test::FakeWindow>("main");
  std::atomic<bool> active = false;
  std::atomic<bool> paused = false;
  std::atomic<int> factory_calls = 0;
  Result<bool> completed = true;
  Result<bool> models = false;
  Status pause_result = ok();
  Status stop_result = ok();
  Status dictation_result = ok();
  std::vector<std::string> calls;
  // Declared last and so destroyed first, while the icon, the window and the flags its callbacks
  // use still exist.
  std::unique_ptr<TrayService> tray;

  Fixture() {
    app.add_window(window);
    TrayConnections c;
    c.recording_active = [this] { return active.load(); };
    c.recording_paused = [this] { return paused.load(); };
    c.onboarding_completed = [this] { return completed; };
    c.parakeet_has_available_models = [this] { return models; };
    c.pause_recording = [this](shell::App&) {
      calls.push_back("pause");
      return pause_result;
    };
    c.resume_recording = [this](shell::App&) {
      calls.push_back("resume");
      return ok();
    };
    // Stands in for a recorder that announces its stop: it puts up the Stopping menu through the
    // tray and then clears active. It does so even when stop_result is a failure, so a test that
    // needs a running recording again must set active anew.
    c.stop_recording = [this](shell::App& app, std::string_view source) {
      calls.push_back("stop:" + std::string(source));
      tray->set_tray_intermediate_state(app, TrayRecordingState::stopping);
      active = false;
      return stop_result;
    };
    c.dictation_toggle = [this](shell::App&) {
      calls.push_back("dictate");
      return dictation_result;
    };
    c.paste_last_dictation = [this](shell::App&) {
      calls.push_back("paste");
      return dictation_result;
    };
    c.show_main_window = [this](shell::App&) { calls.push_back("show"); };
    c.open_external_url = [this](const std::string& url) {
      calls.push_back("open:" + url);
      return ok();
    };
    // Tasks run at once, so that each action's effect is there when the click returns.
    c.spawn = [](std::function<void()> task) {
      task();
      return true;
    };
    tray = std::make_unique<TrayService>(std::move(c), fixed_zone(0s), TrayTimings{1h, 1ms});
  }
  // Runs before the members are torn down, so the tray is shut down while all that its callbacks
  // touch is still there.
  ~Fixture() { tray->shutdown(); }

  TrayIconFactory factory() {
    // The click handler is dropped, since the tests call handle_tray_menu_event themselves. The
    // same icon is returned for each creation, so the menus of a second creation are added to
    // those of the first.
    return [this](const shell::TrayIconOptions& options, shell::MenuClickHandler) -> Result<std::shared_ptr<shell::TrayIcon>> {
      ++factory_calls;
      EXPECT_EQ(options.tooltip, "vantiro log");
      // A 32 by 32 picture with four bytes for each pixel, 4096 bytes in all.
      EXPECT_EQ(options.rgba.size(), 32u * 32u * 4u);
      return std::shared_ptr<shell::TrayIcon>(icon);
    };
  }
};

TEST(TrayService, full_update_follows_recorder_onboarding_and_models) {
  test::TempDir runtime;
  // Points the runtime directory at a temporary one for the length of the test. It is set before
  // the fixture is built and restored after the fixture is gone.
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  // Without an icon the update still fills the meeting cache.
  f.tray->update_tray_menu(f.app);
  EXPECT_EQ(f.icon->count(), 0u);

  ASSERT_TRUE(f.tray->create_system_tray(f.app, f.factory()).ok());
  EXPECT_TRUE(f.icon->visible);
  EXPECT_EQ(f.icon->recording_line(), "Start Recording");

  struct Case {
    bool active, paused;
    Result<bool> completed, models;
    const char* line;
  };
  // A running recording is shown as such, paused or not. Otherwise the download line needs both
  // unfinished onboarding and no available model. The two failures fall to opposite sides: a
  // failed model lookup counts as no model, while an unreadable onboarding state counts as
  // completed, so Start stays on offer.
  const Case cases[] = {
      {false, false, true, false, "Start Recording"},  // onboarding done wins over no model
      {false, false, false, false, "\u23F3 Downloading transcription model..."},
      {false, false, false, fail("discovery broke"), "\u23F3 Downloading transcription model..."},
      {false, false, fail("store unreadable"), false, "Start Recording"},
      {true, false, true, false, "\u23F8 Pause Recording"},
      {true, true, true, false, "\u25B6 Resume Recording"},
  };
  for (const Case& c : cases) {
    f.active = c.active;
    f.paused = c.paused;
    f.completed = c.completed;
    f.models = c.models;
    f.tray->update_tray_menu(f.app);
    EXPECT_EQ(f.icon->recording_line(), c.line);
  }
  // Intermediate menus never show the download line.
  f.completed = false;
  // With onboarding unfinished and no model left over from the last row, a full update would give
  // the download line here.
  f.tray->set_tray_intermediate_state(f.app, TrayRecordingState::starting);
  EXPECT_EQ(f.icon->recording_line(), "\U0001F504 Starting Recording...");
}

TEST(TrayService, items_pause_resume_stop_and_toggle_through_the_recorder) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  ASSERT_TRUE(f.tray->create_system_tray(f.app, f.factory()).ok());
  f.active = true;

  // The fake pause succeeds without changing paused or asking for an update, so the intermediate
  // line stays up for the check.
  f.tray->handle_tray_menu_event(f.app, "pause_recording");
  EXPECT_EQ(f.icon->recording_line(), "\u23F8 Pausing...");  // the recorder's own update replaces it
  f.pause_result = fail("No recording manager found");
  f.tray->handle_tray_menu_event(f.app, "pause_recording");
  // A failed pause puts the real state back at once.
  EXPECT_EQ(f.icon->recording_line(), "\u23F8 Pause Recording");

  // The window is shown before the stop is asked for, as the order in calls below confirms. The
  // source text tells the two roads apart: "Tray" for the stop item and "Tray toggle" for the
  // toggle.
  f.tray->handle_tray_menu_event(f.app, "stop_recording");
  EXPECT_EQ(f.icon->recording_line(), "\u23F9 Stopping...");
  // The stop callback has just cleared the flag; without this the toggle would start a recording
  // instead of stopping one.
  f.active = true;
  // A stale Start item while a recording runs stops it.
  f.tray->handle_tray_menu_event(f.app, "toggle_recording");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"pause", "pause", "show", "stop:Tray", "show", "stop:Tray toggle"}));

  // Not recording: the toggle shows Starting and has the home page start the recording.
  f.calls.clear();
  f.window->calls.clear();
  f.tray->handle_tray_menu_event(f.app, "toggle_recording");
  EXPECT_EQ(f.icon->recording_line(), "\U0001F504 Starting Recording...");
  // The flag must be stored before the page is changed: session storage outlives the navigation,
  // so the page that loads next can find it, whereas a script sent after the navigation could come
  // too late.
  EXPECT_EQ(f.window->calls, (std::vector<std::string>{"eval:sessionStorage.setItem('autoStartRecording', 'true')",
                                                        "eval:window.location.assign('/')"}));
  f.window->calls.clear();
  f.tray->handle_tray_menu_event(f.app, "settings");
  f.tray->handle_tray_menu_event(f.app, "check_updates");
  f.tray->handle_tray_menu_event(f.app, "no_such_item");
  // Two entries for three clicks: the unknown id reaches the window with nothing.
  EXPECT_EQ(f.window->calls, (std::vector<std::string>{"eval:window.location.assign('/settings')",
                                                        "eval:window.dispatchEvent(new CustomEvent('check-updates-from-tray'))"}));
}

// The actions' outcomes are no one's to show, so a failure must at least leave a log line.
TEST(TrayService, failed_stop_toggle_and_dictation_actions_are_logged) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  test::LogCapture logs;
  f.stop_result = fail("No recording manager found");
  f.dictation_result = fail("Dictation is busy");
  struct Case {
    const char* item;
    const char* line;
  };
  const Case cases[] = {
      {"stop_recording", "app_lib::tray|Tray: the recording was not stopped: No recording manager found"},
      {"toggle_recording", "app_lib::tray|Tray toggle: the recording was not stopped: No recording manager found"},
      {"dictate", "app_lib::tray|Tray: dictation failed: Dictation is busy"},
      {"paste_last_dictation", "app_lib::tray|Tray: pasting the last dictation failed: Dictation is busy"},
  };
  for (const Case& c : cases) {
    // Set again for each row, because the stop callback clears it and the toggle row must find a
    // recording to stop.
    f.active = true;
    f.tray->handle_tray_menu_event(f.app, c.item);
    EXPECT_TRUE(logs.has(c.line)) << c.item;
  }
  // Only the two stopping items bring up the main window; dictation and pasting leave it alone.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"show", "stop:Tray", "show", "stop:Tray toggle", "dictate", "paste"}));

  // Successes add no such line.
  f.stop_result = ok();
  f.dictation_result = ok();
  // The failures above have already logged lines with these very words, so only lines added from
  // here on are searched.
  const auto before = logs.lines().size();
  f.active = true;
  f.tray->handle_tray_menu_event(f.app, "stop_recording");
  f.tray->handle_tray_menu_event(f.app, "dictate");
  const auto lines = logs.lines();
  for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end(); ++line) {
    EXPECT_EQ(line->find("not stopped"), std::string::npos) << *line;
    EXPECT_EQ(line->find("failed"), std::string::npos) << *line;
  }
}

TEST(TrayService, join_sends_the_notes_payload_only_with_a_next_meeting) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  std::vector<std::string> events;
  // Writes each event as "window event data" in one string, so a stray event would show its target
  // and content in the failure text.
  f.app.set_event_sink([&](std::string_view window, std::string_view event, const nlohmann::json&, std::string_view data) {
    events.push_back(std::string(window) + " " + std::string(event) + " " + std::string(data));
  });
  // No meeting has been given to the tray, so the click still shows the window but emits nothing.
  f.tray->handle_tray_menu_event(f.app, "join_meeting");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(f.calls, std::vector<std::string>{"show"});
}

TEST(TrayService, listeners_and_loop_are_installed_once_and_the_tooltip_waits_for_the_icon) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  // Without an icon this has nowhere to go: it must neither fail nor reach the fake icon.
  f.tray->set_tray_dictation_tooltip(f.app, true);
  EXPECT_EQ(f.icon->tooltip, "unset");
  ASSERT_TRUE(f.tray->create_system_tray(f.app, f.factory()).ok());
  // The second creation is deliberate. If it added its listeners again, the single appointments
  // event below would bring two updates.
  ASSERT_TRUE(f.tray->create_system_tray(f.app, f.factory()).ok());
  f.tray->set_tray_dictation_tooltip(f.app, true);
  EXPECT_EQ(f.icon->tooltip, "vantiro log \u2014 listening");
  f.tray->set_tray_dictation_tooltip(f.app, false);
  EXPECT_EQ(f.icon->tooltip, "vantiro log");

  // Each creation sets its menu and schedules one update; those land first. Then one
  // appointments event brings one scheduled update, not two.
  for (int i = 0; i < 200 && f.icon->count() < 4; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  const std::size_t before = f.icon->count();
  EXPECT_EQ(before, 4u);
  f.app.emit("vantiro-appointments-updated", nlohmann::json::array());
  for (int i = 0; i < 200 && f.icon->count() < before + 1; ++i) std::this_thread::sleep_for(5ms);
  // A surplus update would arrive after the loop has already been satisfied, so the test lingers a
  // little before it counts.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.icon->count(), before + 1);
}

TEST(TrayService, a_failed_icon_installs_nothing) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  auto made = f.tray->create_system_tray(
      f.app, [](const shell::TrayIconOptions&, shell::MenuClickHandler) -> Result<std::shared_ptr<shell::TrayIcon>> {
        return fail("no panel");
      });
  // The factory's error comes back unchanged, and the service goes on as one without an icon.
  EXPECT_EQ(made.error_text(), "no panel");
  EXPECT_FALSE(f.tray->has_icon());
}

}  // namespace
}  // namespace vl::tray

namespace vl::tray {
namespace {

// Unread items stay off the menu, whose fixed items do not change; their count goes to the
// launcher entry and the main window's icon instead.
TEST(TrayService, the_module_badges_leave_the_menu_as_it_is) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  Fixture f;
  ASSERT_TRUE(f.tray->create_system_tray(f.app, f.factory()).ok());
  nlohmann::ordered_json badges;
  badges["inbox"] = 3;
  badges["chat"] = 2;
  f.app.emit_ordered("vantiro-module-badges", badges);
  // Rebuilds the menu after the badges were sent, so the last menu is one that could have been
  // affected by them.
  f.tray->update_tray_menu(f.app);
  std::vector<std::string> labels;
  {
    std::lock_guard lock(f.icon->mutex);
    for (const auto& e : f.icon->menus.back()) labels.push_back(e.label);
  }
  // Separators have an empty label, hence the two blanks among the nine entries.
  const std::vector<std::string> want = {"Start Recording",      "",         "Dictate (toggle)", "Paste Last Dictation",
                                         "Open Main Window",     "Settings", "Check for Updates", "",
                                         "Quit"};
  EXPECT_EQ(labels, want);
  const auto calls = f.calls.size();
  const auto window_calls = f.window->calls.size();
  f.tray->handle_tray_menu_event(f.app, "open_chat");
  EXPECT_EQ(f.calls.size(), calls) << "an id the menu no longer has is ignored";
  EXPECT_EQ(f.window->calls.size(), window_calls);
}

}  // namespace
}  // namespace vl::tray
