/*
 * Provides real time and a manually advanced time behind one interface. A sleep with a token goes
 * through the token's wait_until(), which comes back to the clock's own wait_until() with the
 * token's lock and condition; one without goes to sleep_plain(). In VirtualClock, `mutex_` guards
 * both times and `pending_`, the deadlines still ahead, and `changed_` announces each change.
 */
#include "runtime/clock.hpp"

#include <thread>

#include "runtime/cancel_token.hpp"

namespace vl::rt {

bool Clock::sleep_until(TimePoint deadline, const CancelToken* cancel) {
  // The token answers true for cancelled, the opposite of this result; a cancel seen right at the
  // deadline still gives false.
  if (cancel != nullptr) return !cancel->wait_until(deadline, *this);
  sleep_plain(deadline);
  return true;
}

bool Clock::sleep_for(Duration d, const CancelToken* cancel) { return sleep_until(deadline_after(d), cancel); }

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTimePoint SystemClock::system_now() const { return std::chrono::system_clock::now(); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                             const std::function<bool()>& ready) {
  return cv.wait_until(lock, deadline, ready);
}

void SystemClock::sleep_plain(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

VirtualClock::VirtualClock() : VirtualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(TimePoint start, SystemTimePoint system_start) : now_(start), system_now_(system_start) {}

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SystemTimePoint VirtualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

bool VirtualClock::enter(TimePoint deadline) {
  std::lock_guard lock(mutex_);
  // A due deadline is never registered, so `pending_` holds only later ones.
  if (deadline <= now_) return false;
  pending_.insert(deadline);
  changed_.notify_all();
  return true;
}

void VirtualClock::leave(TimePoint deadline) {
  std::lock_guard lock(mutex_);
  // advance() already removed deadlines that were reached.
  if (deadline > now_) {
    // Erases one entry by iterator: with two waiters on the same deadline, erasing by value would
    // drop both.
    if (auto it = pending_.find(deadline); it != pending_.end()) pending_.erase(it);
  }
  changed_.notify_all();
}

bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                              const std::function<bool()>& ready) {
  if (ready()) return true;
  // Called with the caller's lock held and taking `mutex_` inside; advance() takes only `mutex_`,
  // so the two can't deadlock.
  if (!enter(deadline)) return ready();
  // The caller's condition variable is not ours to notify, so re-check the time in short real
  // slices; advance() has already counted this waiter as woken.
  while (!ready() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  leave(deadline);
  return ready();
}

void VirtualClock::sleep_plain(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  if (deadline <= now_) return;
  pending_.insert(deadline);
  changed_.notify_all();
  // The check, the insert and this wait share one lock, so no advance() slips between them. It
  // needs no leave(), as advance() removes the entry.
  changed_.wait(lock, [&] { return now_ >= deadline; });
}

void VirtualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d > Duration::zero()) {
    now_ += d;
    // The two clocks may tick in different units; a coarser one drops the remainder.
    system_now_ += std::chrono::duration_cast<SystemTimePoint::duration>(d);
  }
  // Includes deadlines equal to now: at 10, {5, 10, 10, 15} becomes {15}.
  pending_.erase(pending_.begin(), pending_.upper_bound(now_));
  changed_.notify_all();
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // Counts entries, not threads seen asleep, and returns at once if enough are registered.
  return changed_.wait_for(lock, real_timeout, [&] { return pending_.size() >= count; });
}

bool VirtualClock::wait_for_deadline(TimePoint deadline, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return pending_.contains(deadline); });
}

namespace {
// Holds no state: every call reads the system's own clocks.
SystemClock system_clock;
}  // namespace

Clock& default_clock() { return system_clock; }

}  // namespace vl::rt
