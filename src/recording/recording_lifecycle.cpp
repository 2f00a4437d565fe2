/*
 * Keeps starts and stops apart with one optional operation under a mutex; destroying the returned
 * lock clears it and wakes the waiters.
 */
#include "recording/recording_lifecycle.hpp"

namespace vl::audio {

std::optional<LifecycleLock> RecordingLifecycle::try_start() {
  std::lock_guard lock(mutex_);
  if (running_) return std::nullopt;
  running_ = Operation::start;
  return LifecycleLock(this);
}

std::optional<LifecycleLock> RecordingLifecycle::begin_stop() {
  std::unique_lock lock(mutex_);
  // A running stop also satisfies this predicate, so a second stop does not wait and is refused on
  // the next line.
  idle_.wait(lock, [this] { return running_ != Operation::start; });
  if (running_) return std::nullopt;
  running_ = Operation::stop;
  return LifecycleLock(this);
}

void RecordingLifecycle::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
}

void RecordingLifecycle::release() {
  {
    std::lock_guard lock(mutex_);
    running_.reset();
  }
  // Waiters have different conditions (no start, nothing at all), so waking just one could pick a
  // thread that cannot go on.
  idle_.notify_all();
}

LifecycleLock::~LifecycleLock() {
  if (owner_) owner_->release();
}

}  // namespace vl::audio
