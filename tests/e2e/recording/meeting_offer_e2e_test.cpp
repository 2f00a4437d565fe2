// The offer to record a call, through the real program: a copy of pacat named like a meeting
// application records from the test microphone, and the main window's event stream shows what the
// program offers.
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

constexpr const char* kOffer = "meeting-call-detected";

std::vector<std::string> offered_keys(const std::vector<EventStream::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events)
    if (name == kOffer) out.push_back(payload.value("app_key", ""));
  return out;
}

RunningApp::Options in_profile(const TempDir& profile) {
  RunningApp::Options options;
  options.reuse_dir = profile.path();
  return options;
}

class MeetingOffer : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
  }
};

TEST_F(MeetingOffer, no_call_is_offered_for_a_meeting_app_that_talks_during_a_recording) {
  launch();
  ASSERT_TRUE(ready());
  EventStream events(*app_);
  start(events, "Call in progress");

  auto zoom = fake_meeting_app(work_, "zoom");
  ASSERT_TRUE(zoom);
  EXPECT_TRUE(app_->wait_for_log("Meeting app detection: Zoom is using the microphone during a recording, not offering",
                                 20s))
      << app_->log();
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();

  // After the recording a new application is offered, the one that talked through it is not.
  auto slack = fake_meeting_app(work_, "slack");
  ASSERT_TRUE(slack);
  const auto seen = events.until(kOffer, "", 30s);
  EXPECT_EQ(offered_keys(seen), std::vector<std::string>{"slack"}) << app_->log();
}

TEST_F(MeetingOffer, a_stored_no_to_unscheduled_calls_holds_after_a_restart) {
  TempDir profile;
  {
    RunningApp first(in_profile(profile));
    ASSERT_TRUE(first.ready()) << first.log();
    auto preferences = body(first.call("get_recording_preferences"));
    ASSERT_TRUE(preferences.is_object());
    preferences["offer_unscheduled_calls"] = false;
    ASSERT_EQ(answer(call(first, "set_recording_preferences", {{"preferences", preferences}})), "200 null");
    first.stop();
  }

  auto zoom = fake_meeting_app(work_, "zoom");
  ASSERT_TRUE(zoom);
  RunningApp again(in_profile(profile));
  ASSERT_TRUE(again.ready()) << again.log();
  EventStream events(again);
  EXPECT_TRUE(again.wait_for_log("Meeting app detection: Zoom is using the microphone, unscheduled calls are not offered",
                                 20s))
      << again.log();
  EXPECT_EQ(offered_keys(events.until(kOffer, "", 0s)), std::vector<std::string>{}) << again.log();

  // Switched back on, the waiting application is offered at the next scan.
  auto preferences = body(again.call("get_recording_preferences"));
  ASSERT_EQ(preferences["offer_unscheduled_calls"], false);
  preferences["offer_unscheduled_calls"] = true;
  ASSERT_EQ(answer(call(again, "set_recording_preferences", {{"preferences", preferences}})), "200 null");
  EXPECT_EQ(offered_keys(events.until(kOffer, "", 30s)), std::vector<std::string>{"zoom"}) << again.log();
}

}  // namespace
}  // namespace vl::test::meeting
