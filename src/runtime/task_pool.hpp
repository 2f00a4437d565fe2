#pragma once
// A thread pool. The assembly builds the program's two: one for command tasks and short async
// work, one bounded executor for model calls, downloads and blocking file or device work.
// Long-lived loops get their own std::jthread instead.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vl::rt {

class TaskPool {
 public:
  // A pool of at most `threads` worker threads (at least 1), started as tasks arrive while every
  // started one is busy; none before the first task. `name` appears in log lines and names the
  // threads.
  TaskPool(std::size_t threads, std::string name);
  // Stops taking tasks and joins, like shutdown().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task. A task that throws is logged and the pool goes on. Returns false (and the
  // task does not run) after shutdown(). Safe from any thread, including the pool's own.
  bool post(std::function<void()> task);

  // Refuses new tasks, lets the queued ones finish and joins the threads. Idempotent; must not
  // be called from one of this pool's own tasks.
  void shutdown();

  std::size_t thread_count() const;    // the bound
  std::size_t started_threads() const;  // how many have started so far
  const std::string& name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::rt
