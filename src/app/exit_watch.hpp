#pragma once
// The exit's last resort. Every wait is cancelled as the exit begins, so the owners end on their
// own; should one still hold on past the bound, the watch ends the process instead of letting a
// hung thread keep the program up, and says in which step the exit was held.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"

namespace vl::app {

class ExitWatch {
 public:
  // Called on the watch's thread with the step the exit was in; it is expected not to return.
  using Overrun = std::function<void(std::string_view step)>;

  ExitWatch(rt::Clock::Duration bound, Overrun overrun, rt::Clock& clock = rt::default_clock());
  // Ends the watch (the exit has finished) and joins its thread.
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Starts the bound; later calls do nothing. Safe from any thread.
  void arm();
  // The step the exit is in from now on, named in the overrun. Safe from any thread.
  void step(std::string name);

 private:
  rt::Clock::Duration bound_;
  Overrun overrun_;
  rt::Clock& clock_;
  rt::CancelToken finished_;
  std::mutex mutex_;
  std::string step_;
  std::jthread thread_;
};

}  // namespace vl::app
