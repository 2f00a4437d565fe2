// The running program's notifications on a real session bus: the assembly's recording hooks and
// commands reach the notification daemon stand-in with title, body and time-out, and without a
// daemon the commands answer with the desktop's own error behind their prefixes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/assembly.hpp"
#include "e2e/bridge/running_app.hpp"
#include "desktop_notify/libnotify_facility.hpp"
#include "notifications/records.hpp"
#include "notifications/service.hpp"
#include "recording/recording_service.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/notify_log.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

using test::notify_calls;

// The program as it runs, its configuration folder a temporary one.
struct Program {
  // The order of the members matters. The folder must exist before the variable points into it,
  // and the variable must be set before the program is assembled; made comes last because it uses
  // both app and assembly.
  test::TempDir home;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  shell::App app;
  Assembly assembly;
  Status made = assemble(assembly, app);
  // The shutdown runs before any member is destroyed, so the app, the variable and the folder are
  // still there for it.
  ~Program() { assembly.shutdown(); }

  // Writes the settings file straight into the configuration folder, without any command. Tests
  // that make a notification manager call this first, so that it finds these settings.
  void store(const notifications::NotificationSettings& settings) {
    const auto folder = home / "config/vantiro log";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(fs::write_file_atomic(folder / "notifications.json", notifications::settings_file_text(settings)).ok());
  }
  // Calls the command's function directly, without the bridge, as if from the window "main". An
  // unknown name gives an error result, so a misspelt command fails the test instead of crashing
  // it.
  CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto entry = assembly.commands.find(name);
    if (!entry) return fail("not bound");
    CommandContext context(app, std::string(name), std::move(args), "main");
    return (*entry->fn)(context);
  }
};

// Consent and the system permission are set along with the two recording switches, so that a
// notice held back in a test is due to what that test does.
notifications::NotificationSettings everything_allowed() {
  notifications::NotificationSettings s;
  s.consent_given = true;
  s.system_permission_granted = true;
  s.notification_preferences.show_recording_started = true;
  s.notification_preferences.show_recording_stopped = true;
  return s;
}

std::vector<std::string> wait_for_calls(std::size_t count) {
  auto calls = notify_calls();
  // Waits at most five seconds, 100 times 50 ms, and then returns what there is. The list can be
  // shorter or longer than asked for, so callers check its exact size.
  for (int i = 0; i < 100 && calls.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = notify_calls();
  }
  return calls;
}

std::string expected_call(const std::string& body) {
  // These are the leading arguments of Notify: program name, replaced id 0, empty icon, title,
  // body and an empty action list. Hints and time-out follow, so callers match this as a prefix.
  return "\"vantiro log\" 0 \"\" \"vantiro log\" \"" + body + "\" [] ";
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The length is compared first because the subtraction after it is unsigned and would wrap
  // around for a text shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DaemonStandIn, a_recordings_start_and_stop_reach_the_daemon_with_title_body_and_time_out) {
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run through with_notification_daemon.sh";
  Program p;
  ASSERT_TRUE(p.made.ok()) << p.made.error_text();
  p.store(everything_allowed());
  // Makes the manager from the stored settings. Without this step the stop notice takes the
  // fallback path, with another text and time-out, which the next test covers.
  p.assembly.setup.init_notifications_at_startup(p.app);
  const audio::RecordingHooks hooks = p.assembly.recording->hooks();
  // The log may already hold calls from earlier tests, so everything below is counted from here.
  const std::size_t before = notify_calls().size();
  ASSERT_TRUE(hooks.show_recording_started_notification(p.app, "Weekly sync").ok());
  ASSERT_TRUE(hooks.show_recording_stopped_notification(p.app).ok());

  auto all = wait_for_calls(before + 2);
  ASSERT_EQ(all.size(), before + 2);
  const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(calls[0].rfind(expected_call("Recording started for meeting: Weekly sync"), 0), 0u) << calls[0];
  // The time-out is the last argument, in milliseconds. The leading blank makes the whole number
  // match, so 15000 would not pass for 5000.
  EXPECT_TRUE(ends_with(calls[0], " 5000")) << calls[0];
  EXPECT_EQ(calls[1].rfind(expected_call("Recording has been stopped and saved"), 0), 0u) << calls[1];
  EXPECT_TRUE(ends_with(calls[1], " 3000")) << calls[1];

  // Under do-not-disturb the daemon hears nothing of either.
  ASSERT_TRUE(p.call("set_manual_dnd", {{"enabled", true}}).ok());
  // A notice that is held back still counts as success, so the recording sees no error.
  ASSERT_TRUE(hooks.show_recording_started_notification(p.app, std::nullopt).ok());
  ASSERT_TRUE(hooks.show_recording_stopped_notification(p.app).ok());
  // The test notice gets through even under do-not-disturb and serves as an end marker. Had either
  // hook sent something, that call would have taken the third place and the checks of size and
  // text would fail.
  auto test = p.call("show_test_notification");
  ASSERT_TRUE(test.ok()) << test.error_text();
  const auto later = wait_for_calls(before + 3);
  ASSERT_EQ(later.size(), before + 3);
  EXPECT_EQ(later.back().rfind(expected_call("This is a test notification to verify the system is working correctly"), 0), 0u)
      << later.back();
}

TEST(DaemonStandIn, the_stop_fallback_without_a_manager_reaches_the_daemon_with_the_daemons_time_out) {
  Program p;
  ASSERT_TRUE(p.made.ok()) << p.made.error_text();
  // No step here makes a manager, although the settings are stored. The stop hook must then reach
  // the daemon on its own.
  p.store(everything_allowed());
  const std::size_t before = notify_calls().size();
  ASSERT_TRUE(p.assembly.recording->hooks().show_recording_stopped_notification(p.app).ok());
  const auto calls = wait_for_calls(before + 1);
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().rfind(expected_call("Recording has stopped"), 0), 0u) << calls.back();
  // A time-out of -1 leaves the duration to the daemon.
  EXPECT_TRUE(ends_with(calls.back(), " -1")) << calls.back();
  EXPECT_FALSE(p.assembly.notifications->read()) << "the stop makes no manager";
}

// A page's notification plugin call, through the bridge of the running program, reaches the
// daemon when the filter lets it; the permission calls answer from the manager's record.
TEST(DaemonStandIn, a_pages_notify_call_reaches_the_daemon_through_the_bridge) {
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run through with_notification_daemon.sh";
  test::TempDir folders;
  const auto config = folders / "config/vantiro log";
  std::filesystem::create_directories(config);
  // The settings are written before the program starts, since it reads them from this folder as it
  // comes up.
  ASSERT_TRUE(fs::write_file_atomic(config / "notifications.json",
                                    notifications::settings_file_text(everything_allowed())).ok());
  test::RunningApp::Options options;
  options.reuse_dir = folders.path();
  test::RunningApp running(options);
  ASSERT_TRUE(running.ready()) << running.log();
  // The manager is made during start-up. Waiting for its log line keeps the permission calls below
  // from arriving before it is there.
  ASSERT_TRUE(running.wait_for_log("Notification system initialized with default permissions")) << running.log();
  auto plugin = [&](const std::string& command, const nlohmann::json& args) {
    // The command name is percent-encoded for the address: %3A is the colon and %7C the bar, which
    // gives "plugin:notification|notify" for notify.
    auto answer = running.call("plugin%3Anotification%7C" + command, args.dump());
    return answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
  };

  EXPECT_EQ(plugin("is_permission_granted", nlohmann::json::object()), "200 true");
  EXPECT_EQ(plugin("request_permission", nlohmann::json::object()), "200 \"granted\"");
  const std::size_t before = notify_calls().size();
  EXPECT_EQ(plugin("notify", {{"options", {{"title", "Upload done"}, {"body", "Your notes are saved"}}}}), "200 null");
  auto calls = wait_for_calls(before + 1);
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().rfind("\"vantiro log\" 0 \"\" \"Upload done\" \"Your notes are saved\" [] ", 0), 0u) << calls.back();
  EXPECT_EQ(plugin("notify", nlohmann::json::object()), "422 \"A notification needs a title\"");

  // Do-not-disturb holds for the page's calls as for the program's own.
  auto dnd = running.call("set_manual_dnd", R"({"enabled":true})");
  ASSERT_TRUE(dnd && dnd->status == 200) << (dnd ? dnd->body : "no answer");
  // The page gets the same answer as for a notice that was shown, so only the log and the daemon
  // reveal that it was held back.
  EXPECT_EQ(plugin("notify", {{"options", {{"title", "Quiet"}}}}), "200 null");
  // The log line proves that the decision has been made. Counting the daemon's calls before it
  // could pass merely by being early.
  ASSERT_TRUE(running.wait_for_log("Skipping notification due to settings: Quiet")) << running.log();
  EXPECT_EQ(notify_calls().size(), before + 1);
  EXPECT_EQ(running.stop(), 0) << running.log();
}

// The stand-in's Notify made to sleep before it answers: a caller gives up after the answer
// limit, and the notice it gave up on is not shown late.
TEST(HungDaemon, a_caller_waits_no_longer_than_the_answer_limit) {
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run through with_notification_daemon.sh";
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                        "/org/freedesktop/Notifications org.freedesktop.DBus.Mock.AddMethod "
                        "string:org.freedesktop.Notifications string:Notify 'string:susssasa{sv}i' string:u "
                        "'string:import time; time.sleep(3); ret = 7' > /dev/null"),
            0);
  const std::size_t before = notify_calls().size();
  {
    // The limit is a tenth of the daemon's three seconds, so both calls below give up while the
    // daemon is still busy with the first.
    notifications::LibnotifyFacility facility(std::chrono::milliseconds(300));
    auto first = facility.show({"vantiro log", "first", -1});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error_text(), "The desktop notification service did not answer in time");
    // This one is given up while the first is still unanswered, so it must be dropped and not sent
    // afterwards.
    auto second = facility.show({"vantiro log", "second", -1});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error_text(), "The desktop notification service did not answer in time");
  }  // joins once the stand-in has answered the first
  const auto calls = notify_calls();
  // Read only after the facility is gone, so nothing can still be on its way. The first notice had
  // reached the daemon although its caller gave up; the second is absent.
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_NE(calls.back().find("\"first\""), std::string::npos) << calls.back();
}

TEST(NoDaemon, the_commands_answer_the_desktops_error_behind_their_prefixes) {
  Program p;
  ASSERT_TRUE(p.made.ok()) << p.made.error_text();
  p.store(everything_allowed());
  // The manager has to exist first, so that the errors below come from the desktop and not from a
  // missing manager.
  ASSERT_TRUE(p.call("initialize_notification_manager_manual").ok());

  auto test = p.call("show_test_notification");
  ASSERT_FALSE(test.ok());
  // The first prefix is the command's, the second comes from the layer that shows the notice, and
  // the desktop's own text follows.
  EXPECT_EQ(test.error_text().rfind("Failed to show test notification: Failed to show notification: ", 0), 0u)
      << test.error_text();
  // The desktop's error names the service that nobody provides on this bus.
  EXPECT_NE(test.error_text().find("org.freedesktop.Notifications"), std::string::npos) << test.error_text();

  // The type is written as an object whose one key is the kind and whose value is its text, while
  // priority and time-out are plain names.
  const nlohmann::json notification = {
      {"title", "Disk"}, {"body", "full"}, {"notification_type", {{"SystemError", "disk"}}}, {"priority", "High"},
      {"timeout", "Default"}, {"sound", false}, {"actions", nlohmann::json::array()}};
  auto shown = p.call("show_notification", {{"notification", notification}});
  ASSERT_FALSE(shown.ok());
  // The command's prefix and the inner one read the same here, so the repetition is expected.
  EXPECT_EQ(shown.error_text().rfind("Failed to show notification: Failed to show notification: ", 0), 0u)
      << shown.error_text();
  auto with_consent = p.call("test_notification_with_auto_consent");
  ASSERT_FALSE(with_consent.ok());
  EXPECT_EQ(with_consent.error_text().rfind("Failed to show test notification: Failed to show notification: ", 0), 0u);

  // The recording goes on: its hooks report the failure for the recording to log.
  auto started = p.assembly.recording->hooks().show_recording_started_notification(p.app, std::nullopt);
  ASSERT_FALSE(started.ok());
  // The hook is not wrapped by a command, so the prefix appears only once.
  EXPECT_EQ(started.error_text().rfind("Failed to show notification: ", 0), 0u) << started.error_text();
}

}  // namespace
}  // namespace vl::app
