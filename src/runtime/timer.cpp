#include "runtime/timer.hpp"

#include <utility>

#include "runtime/guarded.hpp"

namespace vl::rt {
namespace {

// Waits for a worker thread from outside. From inside, the stop request is all that can be done:
// the thread ends on its own and the owner's destructor joins it.
void finish(std::jthread& thread) {
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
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
  // A local copy: the tick may stop this interval.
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
