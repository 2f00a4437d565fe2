// The module state: badge JSON, the change-only setters, notification pruning and the wait for
// a web session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "modules/state.hpp"
#include "runtime/clock.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;

// Each test starts from a fresh ModuleState, changes it through its setters or by writing its
// fields directly, and compares what can be read back with literal values. Setters answer whether
// the stored value changed, so most checks come in pairs: the first call and its repeat. Times are
// handed in as arguments or taken from a virtual clock, so no test has to let seconds really pass.
// The last test runs the wait on a second thread and must therefore move the clock in step with
// it.
TEST(ModuleState, BadgesAtStartReadInTheirOrder) {
  ModuleState state;
  EXPECT_EQ(badges_ordered_json(state.badge_snapshot()).dump(),
            R"({"inbox":0,"chat":0,"inboxAvailable":null,"chatAvailable":null,"timeAvailable":null,)"
            R"("calendarAvailable":null,"needsWebLogin":false})");
  // A false and an unset availability must stay distinct: chatAvailable prints as false, while the
  // two fields left alone print as null.
  BadgeRecord b;
  b.inbox = 5;
  b.chat = 2;
  b.inboxAvailable = true;
  b.chatAvailable = false;
  b.needsWebLogin = true;
  EXPECT_EQ(badges_ordered_json(b).dump(),
            R"({"inbox":5,"chat":2,"inboxAvailable":true,"chatAvailable":false,"timeAvailable":null,)"
            R"("calendarAvailable":null,"needsWebLogin":true})");
  // A plain nlohmann::json sorts its keys, so the conversion drops the order and compares only the
  // contents with badges_json.
  EXPECT_EQ(nlohmann::json(badges_ordered_json(b)), badges_json(b));
}

// The count starts at 0 and the prompt is off at first, so setting 0 or clearing the prompt on a
// new state is no change and answers false.
TEST(ModuleState, SettersAnswerOnlyForAChange) {
  ModuleState state;
  EXPECT_FALSE(state.set_chat_unread(0));
  EXPECT_TRUE(state.set_chat_unread(2));
  EXPECT_FALSE(state.set_chat_unread(2));
  EXPECT_EQ(state.badge_snapshot().chat, 2U);
  EXPECT_FALSE(state.clear_needs_web_login());
  EXPECT_TRUE(state.set_needs_web_login());
  EXPECT_FALSE(state.set_needs_web_login());
  EXPECT_TRUE(state.clear_needs_web_login());
  EXPECT_FALSE(state.badge_snapshot().needsWebLogin);
}

TEST(ModuleState, NotificationsArePrunedAtTenSeconds) {
  ModuleState state;
  const auto t0 = rt::Clock::TimePoint{} + 1h;
  EXPECT_TRUE(state.note_notification("a", t0));
  // One second younger than "a", so that at t0 + 10 s only "a" has reached the limit.
  EXPECT_TRUE(state.note_notification("b", t0 + 1s));
  // 9.9 s after "a": still there, and the repeat does not refresh its time.
  EXPECT_FALSE(state.note_notification("a", t0 + 9900ms));
  EXPECT_EQ(state.recent_notifications.get().size(), 2U);
  // 10 s after "a": gone, so it shows again; "b" (9 s) stays, in its place.
  EXPECT_TRUE(state.note_notification("a", t0 + 10s));
  auto entries = state.recent_notifications.get();
  ASSERT_EQ(entries.size(), 2U);
  // "b" comes first now because the old "a" was taken out and the new one added at the end, with
  // its own time.
  EXPECT_EQ(entries[0].first, "b");
  EXPECT_EQ(entries[1].first, "a");
  EXPECT_EQ(entries[1].second, t0 + 10s);
}

// All fields are moved off their starting values first; a field left at its default would pass the
// checks below whether or not the reset touched it.
TEST(ModuleState, SignOutKeepsThemeSessionPagesAndNotifications) {
  ModuleState state;
  state.ready.write([](auto& s) { s.insert(Module::inbox); });
  state.visible.set(Module::inbox);
  state.set_chat_unread(4);
  state.set_needs_web_login();
  state.pending_pages.write([](auto& m) { m[Module::chat] = "https://x/team-chat"; });
  state.waiting_for_login.write([](auto& s) { s.insert(Module::chat); });
  state.proxy_failures.write([](auto& m) { m[Module::time] = 3; });
  state.note_notification("k", rt::Clock::TimePoint{});
  state.dark_mode = true;
  state.web_session = true;
  state.apps_reported = true;
  state.auto_sign_in_attempted = true;
  state.auto_sign_in_running = true;

  state.reset_for_sign_out();

  EXPECT_TRUE(state.ready.get().empty());
  EXPECT_EQ(state.visible.get(), std::nullopt);
  EXPECT_EQ(state.badge_snapshot(), BadgeRecord{});
  EXPECT_TRUE(state.waiting_for_login.get().empty());
  EXPECT_TRUE(state.proxy_failures.get().empty());
  EXPECT_FALSE(state.web_session);
  EXPECT_FALSE(state.apps_reported);
  EXPECT_FALSE(state.auto_sign_in_attempted);
  EXPECT_TRUE(state.dark_mode);
  // Only the attempted flag is cleared; the running flag keeps its value through the reset.
  EXPECT_TRUE(state.auto_sign_in_running);
  EXPECT_EQ(state.pending_pages.get().size(), 1U);
  EXPECT_EQ(state.recent_notifications.get().size(), 1U);
}

// A virtual clock moves only when a test advances it, so an unchanged time afterwards shows that
// the wait took no sleep.
TEST(ModuleState, WaitForWebSessionReturnsAtOnceWhenSet) {
  ModuleState state;
  state.web_session = true;
  rt::VirtualClock clock;
  const auto start = clock.now();
  wait_for_web_session(state, clock, 10s);  // would hang on a virtual clock if it slept
  EXPECT_EQ(clock.now(), start);
}

TEST(ModuleState, WaitForWebSessionLooksEveryTwoHundredMilliseconds) {
  rt::VirtualClock clock;
  const auto start = clock.now();

  // Never set: returns once 10 s have passed, after 50 looks 200 ms apart.
  ModuleState never;
  // The task uses the clock and the state by reference. Both are declared before the future, whose
  // destructor waits for the task, so they outlive it.
  auto waiting = std::async(std::launch::async, [&] { wait_for_web_session(never, clock, 10s); });
  int rounds = 0;
  while (waiting.wait_for(0s) != std::future_status::ready) {
    // Time may move only while the task sleeps, or a round would be counted that it never waited
    // through. The 100 ms limit lets the loop look at the future again once the task has ended and
    // no sleeper will come.
    if (!clock.wait_for_sleepers(1, 100ms)) continue;
    clock.advance(200ms);
    ++rounds;
  }
  EXPECT_EQ(rounds, 50);
  EXPECT_EQ(clock.now() - start, 10s);

  // Set while waiting: seen at the next look.
  ModuleState later;
  auto second = std::async(std::launch::async, [&] { wait_for_web_session(later, clock, 10s); });
  // The second look is forced to find no session: the task sleeps, wakes after 200 ms, and sleeps
  // again before the flag is set. The next advance then ends the wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(200ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  later.web_session = true;
  clock.advance(200ms);
  second.get();
  // The clock is shared with the first half, so its 10 s count too; the second wait adds two steps
  // of 200 ms.
  EXPECT_EQ(clock.now() - start, 10s + 400ms);
}

}  // namespace
}  // namespace vl::modules
