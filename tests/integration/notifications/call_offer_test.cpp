// The offer to record a call through the running program while no page is open: a copy of pacat
// named like a meeting app records from the test microphone, the notification daemon stand-in
// receives the offer with its Record button, and the click starts the recording. With a page of
// the main window listening, the desktop hears nothing of the next call.
#include <gtest/gtest.h>

#include "e2e/recording/meeting_rig.hpp"
#include "notifications/records.hpp"
#include "support/fs_util.hpp"
#include "support/notify_log.hpp"

namespace vl::test::meeting {
namespace {

std::vector<std::string> wait_for_calls(std::size_t count, std::chrono::seconds limit) {
  auto calls = notify_calls();
  for (auto end = std::chrono::steady_clock::now() + limit; calls.size() < count && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    calls = notify_calls();
  }
  return calls;
}

class CallOfferOnDesktop : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER") || !std::getenv("VL_NOTIFY_LOG"))
      GTEST_SKIP() << "needs the test sound server and the notification daemon stand-in";
  }
};

TEST_F(CallOfferOnDesktop, the_offer_is_a_notification_whose_record_button_starts_the_recording) {
  notifications::NotificationSettings allowed;
  allowed.consent_given = true;
  allowed.system_permission_granted = true;
  std::filesystem::create_directories(work_ / "profile/config/vantiro log");
  ASSERT_TRUE(fs::write_file_atomic(work_ / "profile/config/vantiro log/notifications.json",
                                    notifications::settings_file_text(allowed)).ok());
  RunningApp::Options options;
  options.reuse_dir = work_ / "profile";
  launch(options);
  ASSERT_TRUE(ready());
  // Watches as a window that is no page of the main window.
  EventStream watcher(*app_, "watcher");

  auto zoom = fake_meeting_app(work_, "zoom");
  ASSERT_TRUE(zoom);
  auto calls = wait_for_calls(1, 30s);
  ASSERT_EQ(calls.size(), 1u) << app_->log();
  EXPECT_EQ(calls[0].rfind("\"vantiro log\" 0 \"\" \"Record this call?\" \"Zoom is using the microphone.\" "
                           "[\"record\", \"Record\"] ", 0),
            0u)
      << calls[0];

  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.Notifications "
                        "--object-path /org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.EmitSignal "
                        "org.freedesktop.Notifications ActionInvoked us \"[<uint32 1>, <'record'>]\" > /dev/null"),
            0);
  const auto started = watcher.until("recording-started", "recording-started", 30s);
  ASSERT_EQ(started.size(), 1u) << app_->log();
  EXPECT_EQ(body(call(*app_, "get_recording_meeting_name", nlohmann::json::object())), "Call in Zoom");
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();

  // A page of the main window now listens: it shows the next offer, the desktop stays quiet.
  EventStream page(*app_);
  auto slack = fake_meeting_app(work_, "slack");
  ASSERT_TRUE(slack);
  const auto offered = page.until("meeting-call-detected", "", 30s);
  ASSERT_FALSE(offered.empty()) << app_->log();
  EXPECT_EQ(offered.back().second.value("app_key", ""), "slack");
  ASSERT_TRUE(app_->wait_for_log("Desktop notices: a page shows the offer for Slack", 10s)) << app_->log();
  std::size_t offers = 0;
  for (const auto& c : notify_calls()) offers += c.find("Record this call?") != std::string::npos;
  EXPECT_EQ(offers, 1u);
}

}  // namespace
}  // namespace vl::test::meeting
