#pragma once
// Threads that belong to one owner. Each runs with a stop token; stop() asks all of them to stop
// and joins them, so nothing an owner started outlives it.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vl::rt {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // stop().
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `fn` on a thread of its own. Threads that have ended are joined here, so a long-lived
  // owner does not collect them. Returns false, and `fn` does not run, once stop() has begun.
  // Safe from any thread, including the group's own. An exception from `fn` is logged.
  bool start(std::function<void(std::stop_token)> fn);
  bool start(std::function<void()> fn);

  // Requests stop on every thread, then joins them. Later start() calls are refused. Must not be
  // called from one of the group's own threads.
  void stop();

  // Threads started and not yet joined (some may have ended already).
  std::size_t size() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked(std::list<Entry>& finished);

  mutable std::mutex mutex_;
  std::list<Entry> threads_;
  bool stopping_ = false;
};

}  // namespace vl::rt
