/*
 * Checks the order in which setup_app calls its hooks and which failures end the start. Every hook
 * is replaced by one that writes its name into a shared Recorder, and single tests then swap a
 * hook for a failing one. Spawned work runs at once on the calling thread, so the recorded calls
 * and the captured log lines have a fixed order. A failure of the speech runtime, a model
 * directory or the database ends the setup with an error, while a failing tray, pill or Whisper
 * engine is only logged.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vl::app {
namespace {

// Records every hook call, so the order of the steps can be read back.
struct Recorder {
  std::vector<std::string> calls;
  // The returned hook keeps a pointer to this Recorder and the bare name pointer, so the Recorder
  // must outlive the hooks and the name should be a string literal.
  std::function<void(shell::App&)> note(const char* name) {
    return [this, name](shell::App&) { calls.push_back(name); };
  }
  // The call is recorded before the result is returned, so a step that fails still shows up in
  // calls.
  std::function<Status(shell::App&)> step(const char* name, Status result = ok()) {
    return [this, name, result](shell::App&) {
      calls.push_back(name);
      return result;
    };
  }
};

SetupHooks all_hooks(Recorder& r) {
  SetupHooks h;
  // Records just the last part of the path, so the tests do not depend on the folder it lies in.
  h.load_speech_runtime = [&r](const std::filesystem::path& p) {
    r.calls.push_back("speech:" + p.filename().string());
    return ok();
  };
  h.init_dictation_at_startup = r.note("dictation");
  h.prepare_dictation_pill_window = r.step("pill");
  h.poll_inbox_unread = r.note("inbox");
  h.run_meeting_app_detection = r.note("detection");
  h.create_system_tray = r.step("tray");
  h.init_notifications_at_startup = r.note("notifications");
  h.set_whisper_models_directory = r.step("whisper-dir");
  // Fails in every test that uses these hooks. The steps recorded after it show that a missing
  // engine does not end the setup.
  h.whisper_init = [&r] {
    r.calls.push_back("whisper-init");
    return Status(fail("no engine"));
  };
  h.set_parakeet_models_directory = r.step("parakeet-dir");
  h.init_diarization_models_dir = r.step("diarization-dir");
  h.restore_diarization_on_startup = r.note("diarization-restore");
  h.init_builtin_model_manager_on_startup = r.note("model-manager");
  h.initialize_database_on_startup = r.step("database");
  h.init_bundled_templates_dir = [&r](const std::filesystem::path& p) { r.calls.push_back("templates:" + p.filename().string()); };
  return h;
}

// Runs the task before it returns and reports that it was accepted. With a real thread the order
// in calls would vary, and the Recorder, which has no lock, would be written from two threads.
const auto inline_spawn = [](std::function<void()> task) {
  task();
  return true;
};

TEST(Setup, runs_the_steps_in_order) {
  test::LogCapture logs;
  shell::App app;
  Recorder r;
  auto outcome = setup_app(app, all_hooks(r), inline_spawn);
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_TRUE(outcome->tray_created);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"speech:libonnxruntime.so", "dictation", "pill", "inbox", "detection",
                                              "tray", "notifications", "whisper-dir", "whisper-init", "parakeet-dir",
                                              "diarization-dir", "diarization-restore", "model-manager", "database",
                                              "templates:templates"}));
  auto lines = logs.lines();
  // Gives the index of a line in the log. A line that is absent gets lines.size(), so it cannot
  // pass as the earlier one of a pair.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("app_lib|Application setup complete"), at("app_lib|Initializing notification system..."));
  EXPECT_LT(at("app_lib|Initializing notification system..."), at("app_lib|Initializing bundled templates directory..."));
  EXPECT_TRUE(logs.has("app_lib|Failed to initialize Whisper engine on startup: no engine"));
}

TEST(Setup, stops_where_the_start_must_stop) {
  // One way to make the start fail. break_it replaces a single hook, and setup_complete_logged
  // tells whether the failure comes after that log line: the speech runtime fails before it, the
  // other two after it.
  struct Case {
    const char* name;
    std::function<void(SetupHooks&)> break_it;
    std::string error;
    bool setup_complete_logged;
  };
  // The database error gets a prefix, while the other two reach the caller word for word.
  const Case cases[] = {
      {"speech runtime",
       [](SetupHooks& h) { h.load_speech_runtime = [](const std::filesystem::path&) { return Status(fail("cannot load x.so")); }; },
       "cannot load x.so", false},
      {"database", [](SetupHooks& h) { h.initialize_database_on_startup = [](shell::App&) { return Status(fail("locked")); }; },
       "Failed to initialize database: locked", true},
      {"data folder", [](SetupHooks& h) { h.set_parakeet_models_directory = [](shell::App&) { return Status(fail("Failed to get app data dir")); }; },
       "Failed to get app data dir", true},
  };
  for (const auto& c : cases) {
    // Log, app and recorder are new for each case, so a line logged by one case cannot satisfy the
    // next.
    test::LogCapture logs;
    shell::App app;
    Recorder r;
    SetupHooks hooks = all_hooks(r);
    c.break_it(hooks);
    auto outcome = setup_app(app, hooks, inline_spawn);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error_text(), c.error) << c.name;
    EXPECT_EQ(logs.has("app_lib|Application setup complete"), c.setup_complete_logged) << c.name;
    // The templates step is the last one in the full order, so its absence shows that the setup
    // returned at the failure and did not carry on.
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "templates:templates"), 0) << c.name;
  }
}

TEST(Setup, a_failing_tray_or_pill_is_only_logged) {
  test::LogCapture logs;
  shell::App app;
  Recorder r;
  SetupHooks hooks = all_hooks(r);
  // The replacement keeps the recorder but returns an error. The outcome must still be ok, with
  // tray_created false as the only sign of it in the result.
  hooks.create_system_tray = r.step("tray", fail("no watcher"));
  hooks.prepare_dictation_pill_window = r.step("pill", fail("no display"));
  auto outcome = setup_app(app, hooks, inline_spawn);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->tray_created);
  EXPECT_TRUE(logs.has("app_lib|Failed to create system tray: no watcher"));
  EXPECT_TRUE(logs.has("app_lib::dictation::pill|Dictation: could not prepare the pill window: no display"));
}

TEST(Setup, without_a_display_the_tray_and_pill_are_not_tried_and_nothing_reads_as_an_error) {
  test::LogCapture logs;
  shell::App app;
  Recorder r;
  SetupHooks hooks = all_hooks(r);
  // Tells setup_app that there is no desktop. The two hooks below would fail if they were called,
  // but neither name may appear in calls, so the log lines expected at the end come from the setup
  // itself.
  hooks.desktop = false;
  hooks.create_system_tray = r.step("tray", fail("No display: running without a tray"));
  hooks.prepare_dictation_pill_window = r.step("pill", fail("there is no display for the overlay window"));
  auto outcome = setup_app(app, hooks, inline_spawn);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->tray_created);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "tray"), 0);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "pill"), 0);
  EXPECT_TRUE(logs.has("app_lib|No display: running without a tray")) << logs.text();
  EXPECT_TRUE(logs.has("app_lib::dictation::pill|Dictation: no display, so no pill window")) << logs.text();
}

}  // namespace
}  // namespace vl::app
