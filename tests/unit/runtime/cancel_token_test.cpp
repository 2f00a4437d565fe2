/*
 * Checks how a cancel reaches whatever depends on a token: registered callbacks, a blocked wait,
 * child tokens and a sleep on a virtual clock. Copies share one state, so cancelling a copy
 * cancels the token it was made from. The blocking cases wait on a second thread while the test
 * thread cancels.
 */
#include "runtime/cancel_token.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "eventually.hpp"

namespace vl::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, callbacks_run_once_and_late_ones_run_at_once) {
  CancelToken token;
  int first = 0, second = 0, late = 0;
  token.on_cancel([&] { ++first; });
  // Placed between the two counting callbacks, so second reaching 1 shows that the exception
  // neither leaves cancel() nor cuts the round short.
  token.on_cancel([&] { throw std::runtime_error("boom"); });
  token.on_cancel([&] { ++second; });
  EXPECT_EQ(first + second, 0);

  CancelToken copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1) << "a throwing callback stopped the ones after it";

  token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, wait_returns_early_when_cancelled_and_times_out_otherwise) {
  CancelToken token;
  EXPECT_FALSE(token.wait_for(5ms));

  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] { return token.wait_for(1h); });
  test::settle();
  token.cancel();
  EXPECT_TRUE(waiter.get());
  // The bound is far below the one-hour wait, so only the cancel can have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CancelToken, child_follows_parent_but_not_back) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken other = parent.child();

  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token must start cancelled";
}

TEST(CancelToken, cancel_cuts_a_virtual_sleep_short) {
  VirtualClock clock;
  CancelToken token;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(1h, &token); });
  // Nothing advances this clock, so once the sleeper is registered only the cancel can wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  token.cancel();
  EXPECT_FALSE(sleeper.get()) << "reported a full sleep although cancelled";
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(clock.sleep_for(1h, &token)) << "an already cancelled token must not sleep";
}

}  // namespace
}  // namespace vl::rt
