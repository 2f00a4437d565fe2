#pragma once
// The one lock of the recording lifecycle: a start and a stop never run at the same time, and
// neither runs twice at once. A start that finds anything under way is refused; a stop waits for
// a start that is finishing and refuses to run beside another stop.
#include <optional>

namespace vl::audio {

class LifecycleLock {
 public:
  enum class Operation { start, stop };

  // Held until destroyed. Nothing when another start or stop holds the lock.
  static std::optional<LifecycleLock> try_start();
  // Waits while a start holds the lock; nothing when a stop holds it (or gets it first).
  static std::optional<LifecycleLock> begin_stop();
  // Waits until neither a start nor a stop holds the lock.
  static void wait_idle();
  // Whether a stop holds the lock now.
  static bool stop_running();

  LifecycleLock(LifecycleLock&& other) noexcept : held_(other.held_) { other.held_ = false; }
  LifecycleLock& operator=(LifecycleLock&&) = delete;
  ~LifecycleLock();

 private:
  LifecycleLock() = default;
  bool held_ = true;
};

}  // namespace vl::audio
