// The notices the running program's assembly gives on the desktop while no page is open, against
// the notification daemon stand-in on a private bus: the call offer carries a Record button whose
// click reaches the recorder's start (here without a sound server, so its failure is told), the
// automatic stop says why, and an open page keeps the desktop quiet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/assembly.hpp"
#include "notifications/records.hpp"
#include "support/fs_util.hpp"
#include "support/notify_log.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

using test::notify_calls;

struct Program {
  test::TempDir home;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  // No sound server: a start fails with the recorder's own words.
  test::ScopedEnv pulse{"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()};
  shell::App app;
  Assembly assembly;
  Status made = assemble(assembly, app);
  ~Program() { assembly.shutdown(); }
};

std::vector<std::string> wait_for_calls(std::size_t count) {
  auto calls = notify_calls();
  for (int i = 0; i < 200 && calls.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = notify_calls();
  }
  return calls;
}

// The daemon stand-in says that the person clicked `action` on notification `id`.
void click(unsigned id, const std::string& action) {
  const std::string command =
      "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
      "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us "
      "\"[<uint32 " + std::to_string(id) + ">, <'" + action + "'>]\" > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(DesktopNotices, with_no_page_open_the_offer_records_on_click_and_the_automatic_stop_says_why) {
  ASSERT_NE(std::getenv("VL_NOTIFY_LOG"), nullptr) << "run through with_notification_daemon.sh";
  Program p;
  ASSERT_TRUE(p.made.ok()) << p.made.error_text();
  notifications::NotificationSettings allowed;
  allowed.consent_given = true;
  allowed.system_permission_granted = true;
  std::filesystem::create_directories(p.home / "config/vantiro log");
  ASSERT_TRUE(fs::write_file_atomic(p.home / "config/vantiro log/notifications.json",
                                    notifications::settings_file_text(allowed)).ok());
  bool page = true;
  p.assembly.page_open = [&page] { return page; };

  // An open page shows both itself: the daemon hears nothing.
  p.app.emit("meeting-call-detected", {{"app_key", "zoom"}, {"app_name", "Zoom"}, {"browser", false}});
  p.app.emit("recording-auto-stopped", {{"reason", "silence"}, {"silence_seconds", 300}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(notify_calls().size(), 0u);

  page = false;
  p.app.emit("meeting-call-detected", {{"app_key", "chrome"}, {"app_name", "Google Chrome"}, {"browser", true}});
  auto calls = wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("\"vantiro log\" 0 \"\" \"Record this call?\" "
                           "\"Google Chrome in your browser is using the microphone.\" [\"record\", \"Record\"] ", 0),
            0u)
      << calls[0];

  // The click starts a recording as the page's Record does; this program cannot record (no
  // database, no sound server), and the person is told the recorder's own words.
  click(1, "record");
  calls = wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("\"vantiro log\" 0 \"\" \"The call was not recorded\" \"", 0), 0u)
      << calls[1];
  // A second click on the same offer does nothing more.
  click(1, "record");

  p.app.emit("recording-auto-stopped", {{"reason", "meeting_app_closed"}, {"silence_seconds", 10}});
  p.app.emit("recording-auto-stopped", {{"reason", "silence"}, {"silence_seconds", 300}});
  calls = wait_for_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].rfind("\"vantiro log\" 0 \"\" \"Recording stopped\" \"The recording ended by itself because the "
                           "meeting app closed. It is saved as a meeting.\" [] ", 0),
            0u)
      << calls[2];
  EXPECT_EQ(calls[3].rfind("\"vantiro log\" 0 \"\" \"Recording stopped\" \"The recording ended by itself after 5 "
                           "minutes without any sound. It is saved as a meeting.\" [] ", 0),
            0u)
      << calls[3];
}

}  // namespace
}  // namespace vl::app
