/*
 * One process-wide slot names the operation under way; a LifecycleLock is the claim on it, and its
 * destructor empties the slot and wakes the waiters.
 */
#include "audio/recording/recording_lifecycle.hpp"

#include <condition_variable>
#include <mutex>

namespace vl::audio {
namespace {

std::mutex mutex;
std::condition_variable idle;
std::optional<LifecycleLock::Operation> running;

}  // namespace

std::optional<LifecycleLock> LifecycleLock::try_start() {
  std::lock_guard lock(mutex);
  if (running) return std::nullopt;
  running = Operation::start;
  return LifecycleLock();
}

std::optional<LifecycleLock> LifecycleLock::begin_stop() {
  std::unique_lock lock(mutex);
  idle.wait(lock, [] { return running != Operation::start; });
  // The wait ends on an empty slot or on another stop, and only the empty slot can be claimed.
  if (running) return std::nullopt;
  running = Operation::stop;
  return LifecycleLock();
}

void LifecycleLock::wait_idle() {
  std::unique_lock lock(mutex);
  idle.wait(lock, [] { return !running; });
}

bool LifecycleLock::stop_running() {
  std::lock_guard lock(mutex);
  return running == Operation::stop;
}

LifecycleLock::~LifecycleLock() {
  // A moved-from lock has passed on its claim; clearing the slot here would release the new
  // holder's.
  if (!held_) return;
  {
    std::lock_guard lock(mutex);
    running.reset();
  }
  idle.notify_all();
}

}  // namespace vl::audio
