/*
 * Implements a cancel flag whose copies share one State, guarded by its mutex. cancel() flips the
 * flag and takes the callbacks and children out under the lock, then signals them with the lock
 * released. on_cancel() and child() check the flag under the same lock, so a late registration
 * takes effect at once.
 */
#include "runtime/cancel_token.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/guarded.hpp"

namespace vl::rt {
struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::function<void()>> callbacks;
  // Weak, so a parent doesn't keep alive a child that nobody holds.
  std::vector<std::weak_ptr<State>> children;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancelToken::cancel() const {
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mutex);
    // A second caller may return while the first is still running callbacks.
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
    children.swap(state_->children);
  }
  state_->cv.notify_all();
  // Run without the lock, so a callback may use this token again without deadlock.
  for (const auto& callback : callbacks) run_guarded(callback, "Cancel callback");
  for (const auto& weak : children) {
    if (auto child = weak.lock()) CancelToken(std::move(child)).cancel();
  }
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  // Either cancel() took the callback from the list or this line runs it, never both.
  run_guarded(callback, "Cancel callback");
}

bool CancelToken::wait_for(Clock::Duration d, Clock& clock) const { return wait_until(clock.deadline_after(d), clock); }

bool CancelToken::wait_until(Clock::TimePoint deadline, Clock& clock) const {
  std::unique_lock lock(state_->mutex);
  return clock.wait_until(lock, state_->cv, deadline, [this] { return state_->cancelled; });
}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      // Children that are gone need no signal; drop them so a long-lived parent does not grow.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
      return CancelToken(std::move(child));
    }
  }
  // No lock needed: no other thread can see this state yet.
  child->cancelled = true;
  return CancelToken(std::move(child));
}

}  // namespace vl::rt
