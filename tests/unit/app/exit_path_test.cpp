/*
 * Checks what the application does when a window closes, when the process exits and when a second
 * copy is launched. The window and launch tests run against fake windows that record their calls,
 * and the exit tests pass hooks that append to a list, so order can be compared as well as
 * outcome. Log lines are captured with their target in front, as in "app_lib|...", and compared as
 * exact text. The watch on slow exit steps runs on a virtual clock that the test moves by hand.
 */
#include "app/exit_path.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/exit_watch.hpp"
#include "app/second_instance.hpp"
#include "shell/main_loop.hpp"
#include "support/log_capture.hpp"
#include "unit/shell/fake_window.hpp"

namespace vl::app {
namespace {

using Kind = shell::WindowEvent::Kind;
using namespace std::chrono_literals;

TEST(WindowClose, main_window_is_hidden_when_a_tray_can_bring_it_back) {
  test::LogCapture logs;
  shell::App app;
  test::FakeWindow main("main");
  shell::WindowEvent close{Kind::close_requested, false};
  handle_window_event(app, main, close, true);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(logs.has("app_lib|Main window hidden to tray on close request"));

  // A hide that fails must not let the close through: prevent_close is set whether or not the
  // window could be hidden, and the failure is only logged.
  test::FakeWindow stuck("main");
  stuck.failing = {"hide"};
  shell::WindowEvent again{Kind::close_requested, false};
  handle_window_event(app, stuck, again, true);
  EXPECT_TRUE(again.prevent_close) << "a failed hide keeps the window open";
  EXPECT_TRUE(logs.has("app_lib|Failed to hide main window on close request: hide failed"));
}

TEST(WindowClose, other_windows_and_events_are_left_alone) {
  shell::App app;
  // "Main" is here because labels are compared with their case: only the exact label "main" is
  // hidden to the tray.
  for (const char* label : {"dictation-pill", "Main", "vantiro-signin"}) {
    test::FakeWindow w(label);
    shell::WindowEvent close{Kind::close_requested, false};
    handle_window_event(app, w, close, true);
    EXPECT_FALSE(close.prevent_close) << label;
    EXPECT_TRUE(w.calls.empty()) << label;
  }
  test::FakeWindow main("main");
  shell::WindowEvent focus{Kind::focused, false};
  handle_window_event(app, main, focus, true);
  EXPECT_TRUE(main.calls.empty());
}

TEST(WindowClose, without_a_tray_closing_main_ends_the_application) {
  shell::HeadlessLoop loop;
  shell::App app;
  app.set_main_loop(&loop);
  test::FakeWindow main("main");
  shell::WindowEvent close{Kind::close_requested, false};
  // Posted before run, so the close is handled from inside the running loop, and the 0 that run
  // returns is the result of the exit this close asks for.
  loop.post([&] { handle_window_event(app, main, close, false); });
  EXPECT_EQ(loop.run(), 0);
  app.set_main_loop(nullptr);
  // With no tray to bring the window back, the close is not held up.
  EXPECT_FALSE(close.prevent_close);
}

TEST(ExitPath, cleans_database_then_runner_in_order) {
  test::LogCapture logs;
  shell::App app;
  std::vector<std::string> steps;
  // The hooks are, in order, whether a database exists, its clean-up and the runner's. The others
  // stay empty, and the clean-up has to work without them.
  ExitHooks hooks{[](shell::App&) { return true; }, [&](shell::App&) { steps.push_back("database"); },
                  [&] { steps.push_back("sidecar"); }};
  handle_run_event(app, RunEvent::exit_requested, hooks);
  EXPECT_TRUE(steps.empty()) << "only the exit itself starts the clean-up";
  handle_run_event(app, RunEvent::exit, hooks);
  EXPECT_EQ(steps, (std::vector<std::string>{"database", "sidecar"}));
  // The list holds every line since the capture began, so it also shows that exit_requested logged
  // nothing.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "app_lib|Application exiting, cleaning up resources...",
                              "app_lib|Starting database cleanup...",
                              "app_lib|Database cleanup completed successfully",
                              "app_lib|Cleaning up sidecar...",
                              "app_lib|Application cleanup complete",
                          }));
}

TEST(ExitPath, first_launch_skips_the_database_but_not_the_runner) {
  test::LogCapture logs;
  shell::App app;
  bool sidecar = false;
  // FAIL leaves only the lambda it stands in, so the checks on the runner below still take place.
  ExitHooks hooks{[](shell::App&) { return false; }, [](shell::App&) { FAIL() << "no database to clean"; },
                  [&] { sidecar = true; }};
  cleanup_on_exit(app, hooks);
  EXPECT_TRUE(sidecar);
  EXPECT_TRUE(logs.has("app_lib|AppState not available for database cleanup (likely first launch)"));
}

// A first launch can have a sign-in or a download under way: the work is stopped with or without
// a database, after the recording's save and before the database closes, each step told.
TEST(ExitPath, stops_the_work_under_way_with_or_without_a_database) {
  for (const bool database : {true, false}) {
    shell::App app;
    std::vector<std::string> steps;
    ExitHooks hooks{[database](shell::App&) { return database; }, [&](shell::App&) { steps.push_back("database"); },
                    [&] { steps.push_back("sidecar"); }, [&](shell::App&) { steps.push_back("recording"); }};
    hooks.stop_work = [&] { steps.push_back("work"); };
    // Announcements carry a "> " prefix to tell them from the work itself, which shows that a step
    // is named before its hook runs. The time bound passed along is not checked here.
    hooks.entering = [&](std::string_view step, std::chrono::milliseconds) { steps.push_back("> " + std::string(step)); };
    cleanup_on_exit(app, hooks);
    // The recording's save comes first and has no announcement. With a database the list grows to
    // seven entries, without one it ends at five.
    std::vector<std::string> expected = {"recording", "> stopping the work under way", "work"};
    if (database) expected.insert(expected.end(), {"> closing the database", "database"});
    expected.insert(expected.end(), {"> stopping the model runner", "sidecar"});
    EXPECT_EQ(steps, expected) << (database ? "with" : "without") << " a database";
  }
}

// Each step has a bound of its own: a later step starts its time anew, and only a step that
// outlasts its bound ends the process, named.
TEST(ExitWatch, ends_the_process_only_when_a_step_outlasts_its_bound) {
  rt::VirtualClock clock;
  // Declared outside the block so that it outlives the watch whose callback sets it. A promise
  // takes one value, so a second report would throw.
  std::promise<std::string> overran;
  {
    ExitWatch watch([&](std::string_view step) { overran.set_value(std::string(step)); }, clock);
    watch.step("stopping the work under way", 2s);
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    // The loop above waits for a sleeper on the clock, so time moves only once the watch is
    // waiting on it.
    clock.advance(1500ms);
    // Starts at 1.5 s, so this step's bound ends at 3.5 s. The next advance reaches 3.0 s, past
    // the first step's end at 2.0 s but short of this one's.
    watch.step("stopping the bridge", 2s);
    clock.advance(1500ms);
    auto seen = overran.get_future();
    EXPECT_EQ(seen.wait_for(50ms), std::future_status::timeout) << "the second step has time left";
    // Brings the clock to 4.0 s, past 3.5 s, so the watch must now report the second step by name.
    clock.advance(1s);
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(seen.get(), "stopping the bridge");
  }
  bool fired = false;
  {
    ExitWatch watch([&](std::string_view) { fired = true; }, clock);
    watch.step("closing the database", 2s);
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    // Half of the 2 s bound is used when the block ends and destroys the watch. The flag is read
    // only after that.
    clock.advance(1s);
  }
  EXPECT_FALSE(fired) << "an exit that finished in time is not ended";
}

TEST(SecondInstance, logs_the_launch_and_brings_main_back) {
  test::LogCapture logs;
  shell::App app;
  // No window has been added yet, so the launch can only be logged as finding none.
  on_second_instance(app, {"vantiro_log"}, "/");
  EXPECT_TRUE(logs.has("app_lib::tray|Could not find main window"));

  auto main = std::make_shared<test::FakeWindow>("main");
  main->visible = false;
  // A failing unminimize must not stop the rest: show, set_focus and the script still follow it in
  // the recorded calls.
  main->failing = {"unminimize"};
  app.add_window(main);
  // The quotes inside the file name check that arguments are escaped in the log, where each one
  // stands in quotes of its own.
  on_second_instance(app, {"vantiro_log", "/tmp/say \"hi\".m4a"}, "/home/u");
  EXPECT_TRUE(logs.has("app_lib|Second app instance requested (args: [\"vantiro_log\", \"/tmp/say \\\"hi\\\".m4a\"], "
                       "cwd: \"/home/u\"); restoring main window"));
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus", "eval:window.focus()"}));
  EXPECT_TRUE(main->visible);
}

}  // namespace
}  // namespace vl::app
