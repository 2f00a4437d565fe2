#pragma once
// Thread pools: one shared pool for command tasks and short async work, one bigger pool for
// blocking file, device and model work. Long-lived loops get their own std::jthread instead.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vl::rt {

class TaskPool {
 public:
  // Starts `threads` worker threads (at least 1). `name` appears in log lines.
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

  std::size_t thread_count() const;
  const std::string& name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared task pool: one thread per core, at least 2. Created on first use.
TaskPool& tasks();
// The blocking pool: max(4, 2 x cores) threads. Created on first use.
TaskPool& blocking();

// tasks().post(task) / blocking().post(task).
bool spawn(std::function<void()> task);
bool spawn_blocking(std::function<void()> task);

// Drains and joins both shared pools (the task pool first, since its tasks may hand work to
// the blocking pool). Called on the exit path.
void shutdown();

}  // namespace vl::rt
