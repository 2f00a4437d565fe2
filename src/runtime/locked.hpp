#pragma once
// A value behind a read-write lock of its own: readers share it, a writer excludes everyone. The
// value is reached only through the calls below, so no use can forget the lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vl::rt {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs f(const T&) under the read lock and returns what it returns. `f` must not reach this
  // object again.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs f(T&) under the write lock and returns what it returns.
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Leaves a default value behind and returns the one there was (an empty optional for a slot).
  T take() {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace vl::rt
