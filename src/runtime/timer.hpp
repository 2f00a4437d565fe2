#pragma once
// Periodic and one-shot callbacks on their own thread, timed by a Clock.
#include <functional>
#include <thread>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"

namespace vl::rt {

// Calls `tick` every `period` (first call one period after start) until stopped. Ticks keep to
// the start's schedule; when a tick overruns, the missed ones are skipped, not run in a burst.
// A tick that throws is logged and the interval goes on.
class Interval {
 public:
  Interval(Clock::Duration period, std::function<void()> tick, Clock& clock = default_clock());
  // stop(). Must not run inside a tick of this interval (its thread cannot join itself).
  ~Interval();
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // No tick starts after this returns. From outside, a running tick finishes first; from inside
  // a tick, the call returns at once and the interval ends after that tick.
  void stop();

 private:
  void run(Clock::Duration period, std::function<void()> tick, Clock& clock);

  CancelToken stop_;
  std::jthread thread_;
};

// Calls `callback` once after `delay` unless cancelled first.
class Timer {
 public:
  Timer(Clock::Duration delay, std::function<void()> callback, Clock& clock = default_clock());
  // cancel(). Must not run inside the callback (its thread cannot join itself).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents the call if it has not started; waits for it if it is running (from inside it,
  // returns at once).
  void cancel();

 private:
  CancelToken cancel_;
  std::jthread thread_;
};

}  // namespace vl::rt
