#pragma once
// The writers of one pool take the file's write lock in arrival order. SQLite's own wait polls
// with growing sleeps, so on a file that is never idle a writer can keep losing the lock to
// writers that came later until its busy timeout runs out ("database is locked"). Behind the
// gate it waits its turn instead, and SQLite's wait is left for writers of other processes.
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace vl::database {

class WriteGate {
 public:
  // Waits for the caller's turn; false when `timeout` passed first (the caller is then no
  // longer queued).
  bool enter(std::chrono::milliseconds timeout);
  // Hands the turn to the longest waiter, or leaves the gate open.
  void leave();

 private:
  struct Waiter {
    bool granted = false;
    std::condition_variable ready;
  };
  std::mutex mutex_;
  bool held_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace vl::database
