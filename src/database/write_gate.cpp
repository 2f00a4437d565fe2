/*
 * Admits one writer at a time; leave() hands over with held_ still set, so a newcomer cannot
 * overtake the queue.
 */
#include "database/write_gate.hpp"

namespace vl::database {

bool WriteGate::enter(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return true;
  }
  Waiter self;
  auto place = waiters_.insert(waiters_.end(), &self);
  if (self.ready.wait_for(lock, timeout, [&] { return self.granted; })) return true;
  // The queue points at self on this stack, so a timed-out waiter must unlink it before returning.
  waiters_.erase(place);
  return false;
}

void WriteGate::leave() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->ready.notify_one();
}

}  // namespace vl::database
