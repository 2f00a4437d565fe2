/*
 * Simulates recordings to test when they stop by themselves: after long silence, after shorter
 * silence past the scheduled end, or soon after the meeting application closed. On each tick the
 * tracker turns the list of applications into a state, and the monitor combines that state with
 * the clock and an activity counter. Time is plain numbers, so minutes pass without waiting. The
 * tracker, the freshness check for scans and the payload are also tested alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "recording/auto_stop.hpp"
#include "support/json.hpp"

namespace vl::audio {
namespace {

using Apps = std::optional<std::vector<MeetingAppSession>>;

// The key doubles as the second text field. Input means the application uses the microphone,
// output that it plays audio.
MeetingAppSession app(const char* key, bool input, bool output = false) { return {key, key, false, input, output}; }

// Drives a monitor and a tracker with ticks one second apart.
struct Recording {
  AutoStopMonitor monitor{0};
  MeetingAppStopTracker tracker;
  // Starts well above zero so that a test can move the clock back without wrapping the unsigned
  // value.
  std::uint64_t now_ms = 1'000'000;
  std::uint64_t activity = 0;
  int ticks = 0;

  std::optional<AutoStopReason> tick(bool active, const Apps& apps = std::nullopt, bool reset = false,
                                     bool past_end = false, std::uint64_t step_ms = 1000) {
    // The first tick does not move the clock, so n silent ticks after it equal n seconds.
    if (ticks++ > 0) now_ms += step_ms;
    // Activity is a running count: the monitor sees silence when the number has not changed since
    // the last tick.
    if (active) ++activity;
    // The tracker is told one second per tick whatever step_ms says, so clock gaps affect the
    // monitor alone.
    return monitor.tick({now_ms, activity, tracker.update(apps, 1000), reset, past_end});
  }
  // Ticks without activity until a reason comes, at most `limit` ticks; answers the tick count.
  std::optional<std::pair<int, AutoStopReason>> silent_until_reason(int limit, const Apps& apps = std::nullopt,
                                                                    bool reset = false, bool past_end = false) {
    // Counts from 1, so the number returned equals the seconds of silence at the default step.
    for (int i = 1; i <= limit; ++i)
      if (auto reason = tick(false, apps, reset, past_end)) return std::pair{i, *reason};
    return std::nullopt;
  }
};

TEST(AutoStopDecision, stops_at_the_silence_limits_and_never_while_reset) {
  struct Case {
    const char* name;
    bool reset, past_end;
    std::optional<std::pair<int, AutoStopReason>> expected;
  };
  const std::vector<Case> cases = {
      {"five minutes of silence", false, false, std::pair{300, AutoStopReason::Silence}},
      {"one minute past the scheduled end", false, true, std::pair{60, AutoStopReason::SilenceAfterScheduledEnd}},
      {"paused or switched off", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Recording r;
    // One active tick is needed first, because a recording without any activity is not stopped, as
    // the next test shows.
    EXPECT_FALSE(r.tick(true)) << c.name;
    EXPECT_EQ(r.silent_until_reason(400, std::nullopt, c.reset, c.past_end), c.expected) << c.name;
  }
}

TEST(AutoStopDecision, never_stops_a_recording_without_any_activity) {
  Recording r;
  EXPECT_FALSE(r.silent_until_reason(400));
}

TEST(AutoStopDecision, stops_ten_seconds_after_a_confirmed_meeting_app_closed) {
  struct Case {
    const char* name;
    int mic_ticks;
    bool reset;
    std::optional<std::pair<int, AutoStopReason>> expected;
  };
  // 35 ticks pass the 30 seconds of microphone use that confirm an application. With 29 it stays
  // unconfirmed, so its closing is ignored and the ordinary 300 seconds apply.
  const std::vector<Case> cases = {
      {"confirmed after 30 s of microphone use", 35, false, std::pair{10, AutoStopReason::MeetingAppClosed}},
      {"29 ticks are not enough", 29, false, std::pair{300, AutoStopReason::Silence}},
      {"switched off", 35, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Recording r;
    // Reset is not passed here, so the "switched off" case also confirms the application first;
    // the reset afterwards is what prevents the stop.
    for (int i = 0; i < c.mic_ticks; ++i) r.tick(true, Apps{{app("zoom", true)}});
    // The application vanishes (a fresh but empty list) together with the last activity.
    EXPECT_FALSE(r.tick(true, Apps{std::vector<MeetingAppSession>{}}, c.reset)) << c.name;
    EXPECT_EQ(r.silent_until_reason(400, Apps{std::vector<MeetingAppSession>{}}, c.reset), c.expected) << c.name;
  }
}

TEST(AutoStopDecision, long_tick_gaps_restart_the_counts_and_backward_clocks_add_nothing) {
  Recording r;
  r.tick(true);
  r.tick(false);
  // 1 s plus 5 s gives 6000 ms. The next gap of 6 s is over the limit and clears the count instead
  // of adding to it.
  r.tick(false, std::nullopt, false, false, 5000);
  EXPECT_EQ(r.monitor.silence_ms(), 6000u) << "a gap of exactly 5 s still counts";
  r.tick(false, std::nullopt, false, false, 6000);
  EXPECT_EQ(r.monitor.silence_ms(), 0u);
  r.tick(false);
  // The clock jumps back 3 s and the next tick uses a step of 0, so the silence stays at the 1000
  // ms gained just before.
  r.now_ms -= 3000;
  r.tick(false, std::nullopt, false, false, 0);
  EXPECT_EQ(r.monitor.silence_ms(), 1000u);
}

TEST(MeetingAppTracker, tells_present_gone_and_unknown) {
  MeetingAppStopTracker tracker;
  EXPECT_EQ(tracker.update(Apps{{app("teams", false, true)}}, 30'000), MeetingAppState::Unknown)
      << "playing audio never confirms";
  // Elapsed time is an argument, so one update of 30 s confirms the application. Once confirmed,
  // playing audio is enough to remain present.
  EXPECT_EQ(tracker.update(Apps{{app("teams", true)}}, 30'000), MeetingAppState::Present);
  EXPECT_EQ(tracker.update(Apps{{app("teams", false, true)}}, 1000), MeetingAppState::Present);
  // Another application using the microphone does not replace the confirmed one, which now counts
  // as gone.
  EXPECT_EQ(tracker.update(Apps{{app("slack", true)}}, 1000), MeetingAppState::Gone);
  EXPECT_EQ(tracker.update(Apps{std::vector<MeetingAppSession>{}}, 1000), MeetingAppState::Gone);
  // No list means that no scan is available, which must not be taken for an empty list, where the
  // application has closed.
  EXPECT_EQ(tracker.update(std::nullopt, 1000), MeetingAppState::Unknown);
}

TEST(MeetingAppTracker, reads_presence_up_to_six_seconds_old) {
  const std::optional<MeetingAppPresence> presence = MeetingAppPresence{100'000, {app("zoom", true)}};
  // 106000 - 100000 is exactly 6 s and still fresh; one millisecond more is too old.
  EXPECT_TRUE(recent_meeting_apps(presence, 106'000));
  EXPECT_FALSE(recent_meeting_apps(presence, 106'001));
  EXPECT_TRUE(recent_meeting_apps(presence, 99'000)) << "a snapshot from the future is fresh";
  EXPECT_FALSE(recent_meeting_apps(std::nullopt, 100'000)) << "no scan has succeeded";
}

TEST(AutoStopPayload, names_the_reason_and_its_limit) {
  // The seconds repeat the limits that the decision tests measure in ticks, 300, 60 and 10, so a
  // changed limit must be updated in both places.
  EXPECT_EQ(json::dump_compact(auto_stop_payload(AutoStopReason::Silence)), R"({"reason":"silence","silence_seconds":300})");
  EXPECT_EQ(json::dump_compact(auto_stop_payload(AutoStopReason::SilenceAfterScheduledEnd)),
            R"({"reason":"silence_after_scheduled_end","silence_seconds":60})");
  EXPECT_EQ(json::dump_compact(auto_stop_payload(AutoStopReason::MeetingAppClosed)),
            R"({"reason":"meeting_app_closed","silence_seconds":10})");
}

}  // namespace
}  // namespace vl::audio
