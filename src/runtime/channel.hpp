#pragma once
// Channel<T>: an unbounded queue for many producers and any number of consumers, with close.
// Share one between threads through a std::shared_ptr; every member is safe from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"

namespace vl::rt {

enum class ReceiveStatus { received, timed_out, closed };

// What a timed receive got: a value, nothing yet, or nothing ever again.
template <typename T>
struct Received {
  ReceiveStatus status = ReceiveStatus::timed_out;
  std::optional<T> value;

  explicit operator bool() const { return status == ReceiveStatus::received; }
  bool timed_out() const { return status == ReceiveStatus::timed_out; }
  bool closed() const { return status == ReceiveStatus::closed; }
};

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues a value; false (and the value is dropped) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // No more sends are accepted; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Waits for the next value; empty once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  // The next value if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits at most `timeout` on `clock` for the next value; a closed, drained channel answers
  // `closed` at once.
  Received<T> receive_for(Clock::Duration timeout, Clock& clock = default_clock()) {
    std::unique_lock lock(mutex_);
    const bool ready = clock.wait_until(lock, ready_, clock.deadline_after(timeout),
                                        [this] { return !queue_.empty() || closed_; });
    if (!ready) return {ReceiveStatus::timed_out, std::nullopt};
    if (queue_.empty()) return {ReceiveStatus::closed, std::nullopt};
    return {ReceiveStatus::received, pop_locked()};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace vl::rt
