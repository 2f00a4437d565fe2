#pragma once
// A cancellation flag shared by copies: one side cancels, the others check, wait or get called.
#include <functional>
#include <memory>

#include "runtime/clock.hpp"

namespace vl::rt {

class CancelToken {
 public:
  // A fresh token, not cancelled. Copies share the same flag.
  CancelToken();

  // Sets the flag (once; later calls do nothing), wakes every waiter, then runs the callbacks
  // and cancels the children, on the calling thread.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` when the token is cancelled, or at once (on this thread) if it already is.
  // A callback that throws is logged and the others still run.
  void on_cancel(std::function<void()> callback) const;

  // Waits until cancelled or until the clock reaches the deadline. Returns is_cancelled().
  bool wait_for(Clock::Duration d, Clock& clock = default_clock()) const;
  bool wait_until(Clock::TimePoint deadline, Clock& clock = default_clock()) const;

  // A token cancelled with this one (and on its own, without cancelling this one).
  CancelToken child() const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vl::rt
