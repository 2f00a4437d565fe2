/*
 * Runs each function on its own jthread and lists the thread until it is taken out to be joined. A
 * thread sets its done flag once its function has ended, start() moves flagged entries out before
 * adding one, and stop() takes the whole list. mutex_ guards the list and stopping_; joins happen
 * without it.
 */
#include "runtime/thread_group.hpp"

#include <utility>

#include "runtime/guarded.hpp"

namespace vl::rt {

ThreadGroup::~ThreadGroup() { stop(); }

void ThreadGroup::reap_locked(std::list<Entry>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    // splice() moves the node into the other list, so the successor is taken first.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
}

bool ThreadGroup::start(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;  // joined outside the lock
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // A caller inside the group never reaps itself, as its flag is still unset.
    reap_locked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::jthread([fn = std::move(fn), done](std::stop_token token) {
                               run_guarded([&] { fn(std::move(token)); }, "Background task");
                               done->store(true);
                             }),
                             done});
  }
  return true;
}

bool ThreadGroup::start(std::function<void()> fn) {
  return start([fn = std::move(fn)](std::stop_token) { fn(); });
}

void ThreadGroup::stop() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so no start() can add a thread this call would miss.
    stopping_ = true;
    all.swap(threads_);
  }
  for (auto& entry : all) entry.thread.request_stop();
  for (auto& entry : all)
    if (entry.thread.joinable()) entry.thread.join();
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vl::rt
