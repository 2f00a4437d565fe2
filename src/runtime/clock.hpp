#pragma once
// Every sleep, interval and time-out goes through a Clock, so that tests can make minutes pass
// in milliseconds with a VirtualClock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

namespace vl::rt {

class CancelToken;

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and durations.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for what is shown or stored.
  virtual SystemTimePoint system_now() const = 0;

  // Sleeps until `deadline` (or for `d`). Returns true when the full time passed, false when
  // `cancel` was (or became) cancelled first. Safe from any thread.
  bool sleep_until(TimePoint deadline, const CancelToken* cancel = nullptr);
  bool sleep_for(Duration d, const CancelToken* cancel = nullptr);

  // Waits on `cv` (with `lock` held on its mutex) until `ready()` holds or the clock reaches
  // `deadline`. Returns ready(). This is how a timed wait on one's own condition obeys the clock.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& ready) = 0;

  // now() + d without overflowing for huge durations. Inline, so that a module of the program
  // built without this library can use it.
  TimePoint deadline_after(Duration d) const {
    const TimePoint start = now();
    if (d > Duration::zero() && d > TimePoint::max() - start) return TimePoint::max();
    return start + d;
  }

 protected:
  // Plain sleep with no way to be woken early.
  virtual void sleep_plain(TimePoint deadline) = 0;
};

// Real time: std::chrono::steady_clock and system_clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) override;

 protected:
  void sleep_plain(TimePoint deadline) override;
};

// Time that moves only when a test calls advance(). Sleepers whose deadline has been reached
// wake; the others keep sleeping. Safe from any thread.
class VirtualClock final : public Clock {
 public:
  // Starts at the real current times (both move together from then on).
  VirtualClock();
  VirtualClock(TimePoint start, SystemTimePoint system_start);

  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) override;

  // Moves both times forward by `d` and wakes every sleeper that is now due.
  void advance(Duration d);

  // Number of sleeps and timed waits whose deadline has not been reached yet.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `real_timeout`) until at least `count` sleepers are waiting:
  // lets a test advance only once the thread it drives has gone to sleep. False on time-out.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Blocks likewise until a sleeper waits for exactly `deadline`: tells one thread's sleep from
  // the others' when several share the clock.
  bool wait_for_deadline(TimePoint deadline,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 protected:
  void sleep_plain(TimePoint deadline) override;

 private:
  // Registers a pending deadline; false when it is already due.
  bool enter(TimePoint deadline);
  void leave(TimePoint deadline);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // time moved or a sleeper came or went
  TimePoint now_;
  SystemTimePoint system_now_;
  std::multiset<TimePoint> pending_;
};

// The system clock (stateless). Code whose waits or ages a test must drive takes a Clock& instead,
// defaulting to this one.
Clock& default_clock();

}  // namespace vl::rt
