#pragma once
// The one lock of the recording lifecycle: a start and a stop never run at the same time, and
// neither runs twice at once. A start that finds anything under way is refused; a stop waits for
// a start that is finishing and refuses to run beside another stop.
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vl::audio {

class RecordingLifecycle;

// Held until destroyed.
class LifecycleLock {
 public:
  LifecycleLock(LifecycleLock&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  LifecycleLock& operator=(LifecycleLock&&) = delete;
  ~LifecycleLock();

 private:
  friend class RecordingLifecycle;
  explicit LifecycleLock(RecordingLifecycle* owner) : owner_(owner) {}
  RecordingLifecycle* owner_;
};

class RecordingLifecycle {
 public:
  enum class Operation { start, stop };

  // Nothing when another start or stop holds the lock.
  std::optional<LifecycleLock> try_start();
  // Waits while a start holds the lock; nothing when a stop holds it (or gets it first).
  std::optional<LifecycleLock> begin_stop();
  // Waits until neither a start nor a stop holds the lock.
  void wait_idle();

 private:
  friend class LifecycleLock;
  void release();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<Operation> running_;
};

}  // namespace vl::audio
