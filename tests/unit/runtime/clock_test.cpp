/*
 * Checks that a virtual clock moves only when told to and wakes exactly the sleepers whose
 * deadline it reaches. Each test first waits until its sleepers are registered, as a sleep begun
 * after advance() would count from the later time.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace vl::rt {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, sleeper_wakes_exactly_when_due) {
  VirtualClock clock;
  const auto start = clock.now();
  const auto wall_start = clock.system_now();
  std::atomic<bool> woke{false};
  // Needs no atomic: the sleeper writes it before it ends, and the test reads it after join().
  Clock::TimePoint woke_at{};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(10min));
    woke_at = clock.now();
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10min - 1s);
  test::settle();
  EXPECT_FALSE(woke) << "woke before its deadline";
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke_at - start, 10min);
  EXPECT_EQ(clock.system_now() - wall_start, 10min);
}

TEST(VirtualClock, advance_wakes_only_the_sleepers_that_are_due) {
  VirtualClock clock;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (auto d : {1min, 2min, 3min}) {
    sleepers.emplace_back([&, d] {
      clock.sleep_for(d);
      ++woken;
    });
  }
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  clock.advance(2min);
  EXPECT_TRUE(test::eventually([&] { return woken == 2; }));
  // Two have woken by now; the pause gives the three-minute sleeper a chance to wake wrongly
  // before the count is checked again.
  test::settle();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1min);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace vl::rt
