#include "app/exit_watch.hpp"

namespace vl::app {

ExitWatch::ExitWatch(rt::Clock::Duration bound, Overrun overrun, rt::Clock& clock)
    : bound_(bound), overrun_(std::move(overrun)), clock_(clock) {}

ExitWatch::~ExitWatch() {
  finished_.cancel();
  if (thread_.joinable()) thread_.join();
}

void ExitWatch::arm() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this] {
    if (finished_.wait_for(bound_, clock_)) return;
    std::string step;
    {
      std::lock_guard held(mutex_);
      step = step_;
    }
    overrun_(step);
  });
}

void ExitWatch::step(std::string name) {
  std::lock_guard lock(mutex_);
  step_ = std::move(name);
}

}  // namespace vl::app
