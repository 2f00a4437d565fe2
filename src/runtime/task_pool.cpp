#include "runtime/task_pool.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/guarded.hpp"
#include "support/log.hpp"

namespace vl::rt {
namespace {

constexpr const char* kTarget = "app_lib::runtime";

}  // namespace

struct TaskPool::Impl {
  Impl(std::size_t n, std::string pool_name)
      : threads(std::max<std::size_t>(1, n)), name(std::move(pool_name)), what("A task on the " + name + " pool"), pool(threads) {}

  std::size_t threads;
  std::string name;
  std::string what;  // how a failing task is named in the log
  asio::thread_pool pool;
  std::mutex mutex;  // orders post() against shutdown()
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
  asio::post(impl_->pool, [task = std::move(task), what = std::string_view(impl_->what)] { run_guarded(task, what); });
  return true;
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // join() runs what is queued to completion, then ends the threads.
  impl_->pool.join();
}

std::size_t TaskPool::thread_count() const { return impl_->threads; }

const std::string& TaskPool::name() const { return impl_->name; }

}  // namespace vl::rt
