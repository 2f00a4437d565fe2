/*
 * Checks the repeating interval and the one-shot timer, mostly on a virtual clock so that minutes
 * pass at once. A test waits until the timer thread sleeps, advances the clock, then polls for the
 * tick, since the callback runs on another thread. The two tests that stop an interval from inside
 * its own tick use real 1 ms periods instead.
 */
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "eventually.hpp"

namespace vl::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::settle;

// Lets the interval thread go back to sleep, then moves the clock on.
void step(VirtualClock& clock, Clock::Duration d) {
  // A failed assertion here returns from step only; the calling test goes on.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(d);
}

TEST(Interval, ticks_once_per_period_under_a_virtual_clock) {
  VirtualClock clock;
  std::atomic<int> ticks{0};
  // Declared after ticks and clock, so it is destroyed before the things its thread uses.
  Interval interval(1min, [&] { ++ticks; }, clock);
  for (int i = 1; i <= 5; ++i) {
    step(clock, 1min);
    ASSERT_TRUE(eventually([&] { return ticks == i; })) << "tick " << i;
  }
  step(clock, 59s);
  settle();
  EXPECT_EQ(ticks, 5) << "ticked before the period was over";
  interval.stop();
  // Advances directly, because step would wait for a sleeper that a stopped interval no longer
  // has.
  clock.advance(1h);
  settle();
  EXPECT_EQ(ticks, 5) << "ticked after stop";
}

TEST(Interval, skips_missed_ticks_instead_of_bursting) {
  VirtualClock clock;
  std::atomic<int> ticks{0};
  Interval interval(1min, [&] { ++ticks; }, clock);
  // Five periods pass in one jump but give one tick. The next is due at minute 6, so 30 s later
  // there is still none and 60 s later there is one.
  step(clock, 5min);
  ASSERT_TRUE(eventually([&] { return ticks == 1; }));
  step(clock, 30s);
  settle();
  EXPECT_EQ(ticks, 1);
  step(clock, 30s);
  EXPECT_TRUE(eventually([&] { return ticks == 2; }));
}

TEST(Interval, throwing_tick_does_not_end_the_interval) {
  VirtualClock clock;
  std::atomic<int> ticks{0};
  Interval interval(1s, [&] {
    ++ticks;
    throw std::runtime_error("tick failed");
  }, clock);
  for (int i = 1; i <= 3; ++i) {
    step(clock, 1s);
    ASSERT_TRUE(eventually([&] { return ticks == i; }));
  }
}

TEST(Interval, stop_from_inside_a_tick_does_not_deadlock) {
  std::atomic<int> ticks{0};
  std::atomic<bool> ready{false};
  std::unique_ptr<Interval> interval;
  // The first tick can start before make_unique's result is assigned to interval, so the tick
  // spins until ready says the pointer may be used.
  interval = std::make_unique<Interval>(1ms, [&] {
    while (!ready) std::this_thread::yield();
    interval->stop();
    ++ticks;
  });
  ready = true;
  ASSERT_TRUE(eventually([&] { return ticks == 1; }));
  settle();
  EXPECT_EQ(ticks, 1);
  interval.reset();
}

TEST(Interval, destroying_after_a_stop_from_inside_waits_for_that_tick) {
  std::atomic<bool> stopped_inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> tick_finished{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ready{false};
  std::unique_ptr<Interval> interval;
  interval = std::make_unique<Interval>(1ms, [&] {
    while (!ready) std::this_thread::yield();
    // On the tick's own thread stop() returns while the tick is still running, so the wait for its
    // end falls to the destructor.
    interval->stop();
    stopped_inside = true;
    while (!release) std::this_thread::yield();
    tick_finished = true;
  });
  ready = true;
  ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
  std::thread destroyer([&] {
    interval.reset();
    destroyed = true;
  });
  // Gives reset() time to return too early; the tick cannot finish before release is set.
  settle();
  EXPECT_FALSE(destroyed) << "the interval was gone while its tick still ran";
  release = true;
  destroyer.join();
  EXPECT_TRUE(tick_finished);
}

TEST(Timer, fires_once_when_due_and_not_after_cancel) {
  VirtualClock clock;
  std::atomic<int> fired{0};
  std::atomic<int> cancelled_fired{0};
  Timer timer(5min, [&] { ++fired; }, clock);
  Timer cancelled(5min, [&] { ++cancelled_fired; }, clock);
  // Both timers must be asleep first, so that their five minutes count from the clock's start.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  cancelled.cancel();
  clock.advance(4min);
  settle();
  EXPECT_EQ(fired, 0);
  clock.advance(1min);
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  clock.advance(1h);
  settle();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled_fired, 0);
}

}  // namespace
}  // namespace vl::rt
