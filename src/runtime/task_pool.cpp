#include "runtime/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/guarded.hpp"
#include "support/log.hpp"

namespace vl::rt {
namespace {

constexpr const char* kTarget = "app_lib::runtime";

}  // namespace

// Threads start with the work: a pool no task has reached holds none, and one is added while
// every running thread is busy, up to the bound.
struct TaskPool::Impl {
  Impl(std::size_t n, std::string pool_name)
      : threads(std::max<std::size_t>(1, n)), name(std::move(pool_name)), what("A task on the " + name + " pool") {}

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!queue.empty()) {
        auto task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        run_guarded(task, what);
        // Its captures go before the lock is taken again: one may post here or end this pool.
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopped) return;
      ++idle;
      wake.wait(lock, [&] { return stopped || !queue.empty(); });
      --idle;
    }
  }

  std::size_t threads;
  std::string name;
  std::string what;  // how a failing task is named in the log
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  bool stopped = false;
};

TaskPool::TaskPool(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>(threads, std::move(name))) {}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) {
    log::warn(kTarget, "Task refused: the {} pool is shut down", impl_->name);
    return false;
  }
  impl_->queue.push_back(std::move(task));
  if (impl_->queue.size() <= impl_->idle) {
    impl_->wake.notify_one();
    return true;
  }
  if (impl_->workers.size() < impl_->threads) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->work(); });
    // Shown by the system's tools; cut to the 15 bytes a thread name may hold.
    (void)::pthread_setname_np(impl_->workers.back().native_handle(), impl_->name.substr(0, 15).c_str());
  }
  return true;
}

void TaskPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    workers = std::move(impl_->workers);
  }
  impl_->wake.notify_all();
  // The threads run what is queued to completion, then end.
  for (auto& worker : workers) worker.join();
}

std::size_t TaskPool::thread_count() const { return impl_->threads; }

std::size_t TaskPool::started_threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers.size();
}

const std::string& TaskPool::name() const { return impl_->name; }

}  // namespace vl::rt
