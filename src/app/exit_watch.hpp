#pragma once
// The exit's last resort. Every wait is cancelled as the exit begins, so the owners end on their
// own; should one still hold on past its step's bound, the watch ends the process instead of
// letting a hung thread keep the program up, and says in which step the exit was held.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.hpp"

namespace vl::app {

class ExitWatch {
 public:
  // Called on the watch's thread with the step the exit was in; it is expected not to return.
  using Overrun = std::function<void(std::string_view step)>;

  explicit ExitWatch(Overrun overrun, rt::Clock& clock = rt::default_clock());
  // Ends the watch (the exit has finished) and joins its thread.
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // The exit enters the step `name`, which may take up to `bound`; the first call starts the
  // watch. Safe from any thread.
  void step(std::string name, rt::Clock::Duration bound);

 private:
  void watch();

  Overrun overrun_;
  rt::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string step_;
  rt::Clock::TimePoint deadline_{};
  std::uint64_t generation_ = 0;
  bool finished_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace vl::app
