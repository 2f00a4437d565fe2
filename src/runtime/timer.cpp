#include "runtime/timer.hpp"

#include <utility>

#include "runtime/guarded.hpp"

namespace vl::rt {
namespace {

// Stops a worker thread: from outside, wait for it; from inside, let it end on its own.
void finish(std::jthread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

Interval::Interval(Clock::Duration period, std::function<void()> tick, Clock& clock)
    : thread_([this, period, tick = std::move(tick), &clock]() mutable { run(period, std::move(tick), clock); }) {}

Interval::~Interval() { stop(); }

void Interval::stop() {
  stop_.cancel();
  finish(thread_);
}

void Interval::run(Clock::Duration period, std::function<void()> tick, Clock& clock) {
  // Copy the token: a tick may stop and destroy this object.
  const CancelToken stop = stop_;
  Clock::TimePoint next = clock.deadline_after(period);
  while (clock.sleep_until(next, &stop)) {
    run_guarded(tick, "Interval tick");
    if (stop.is_cancelled()) return;
    next += period;
    if (const auto now = clock.now(); next <= now) next = now + period;
  }
}

Timer::Timer(Clock::Duration delay, std::function<void()> callback, Clock& clock)
    : thread_([token = cancel_, delay, callback = std::move(callback), &clock] {
        if (clock.sleep_for(delay, &token)) run_guarded(callback, "Timer");
      }) {}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  cancel_.cancel();
  finish(thread_);
}

}  // namespace vl::rt
