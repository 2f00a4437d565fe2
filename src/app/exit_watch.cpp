/*
 * Runs one thread that waits for the current step's deadline; a new step or the destructor wakes
 * it early. The mutex guards the step, deadline, generation and finished flag.
 */
#include "app/exit_watch.hpp"

namespace vl::app {

ExitWatch::ExitWatch(Overrun overrun, rt::Clock& clock) : overrun_(std::move(overrun)), clock_(clock) {}

ExitWatch::~ExitWatch() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExitWatch::step(std::string name, rt::Clock::Duration bound) {
  {
    std::lock_guard lock(mutex_);
    step_ = std::move(name);
    deadline_ = clock_.deadline_after(bound);
    ++generation_;
    if (!thread_.joinable()) thread_ = std::jthread([this] { watch(); });
  }
  changed_.notify_all();
}

void ExitWatch::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The generation tells a new step from a spurious wake-up, even when name and bound repeat.
    const std::uint64_t seen = generation_;
    const bool woken =
        clock_.wait_until(lock, changed_, deadline_, [&] { return finished_ || generation_ != seen; });
    if (finished_) return;
    if (woken) continue;  // a new step with a bound of its own
    // Copied because another step may replace the name once the lock is released.
    const std::string step = step_;
    lock.unlock();
    overrun_(step);
    return;
  }
}

}  // namespace vl::app
