#pragma once
// A value behind a read-write lock of its own: readers share it, a writer excludes everyone.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vl::whisper_engine {

template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Runs f(const T&) under the read lock and returns what it returns.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  // Runs f(T&) under the write lock.
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace vl::whisper_engine
