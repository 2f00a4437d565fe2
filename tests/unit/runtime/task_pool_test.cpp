/*
 * Checks a bounded pool of named threads: failing tasks, shutdown with work still queued, lazy
 * thread start and posting from one pool to another. Latches hold workers busy, so that the tests
 * decide what is queued at the moment they look. shutdown() returns after the queued tasks have
 * run, which is why the counters can be read straight after it.
 */
#include "runtime/task_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace vl::rt {
namespace {

TEST(TaskPool, throwing_task_does_not_kill_the_pool) {
  std::mutex mutex;
  std::vector<std::string> errors;
  log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
    // Both workers may log at the same time, so the list needs the lock.
    std::lock_guard lock(mutex);
    if (level == log::Level::error) errors.emplace_back(message);
  });

  std::atomic<int> done{0};
  {
    TaskPool pool(2, "test");
    pool.post([] { throw std::runtime_error("disk on fire"); });
    pool.post([] { throw 42; });
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
    pool.shutdown();
  }
  // The sink refers to mutex and errors, so it is taken down before they go out of scope.
  log::set_sink({});

  EXPECT_EQ(done, 100);
  ASSERT_EQ(errors.size(), 2u);
  // Two workers may log the failures in either order, so this asks that exactly one of the two
  // messages holds the text.
  EXPECT_NE(errors[0].find("disk on fire") == std::string::npos, errors[1].find("disk on fire") == std::string::npos);
}

TEST(TaskPool, shutdown_finishes_queued_tasks_and_refuses_new_ones) {
  TaskPool pool(1, "test");
  std::latch release(1);
  std::atomic<int> done{0};
  // Keeps the only worker busy, so the ten tasks below are still queued when shutdown begins.
  pool.post([&] { release.wait(); });
  for (int i = 0; i < 10; ++i) pool.post([&] { ++done; });
  auto closing = std::async(std::launch::async, [&] { pool.shutdown(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  release.count_down();
  closing.get();
  EXPECT_EQ(done, 10);
  EXPECT_FALSE(pool.post([&] { ++done; }));
  EXPECT_EQ(done, 10);
}

// A pool holds no thread until work arrives, adds one while all are busy, stops at its bound and
// names its threads after itself.
TEST(TaskPool, threads_start_with_the_work_up_to_the_bound) {
  TaskPool pool(3, "model");
  EXPECT_EQ(pool.started_threads(), 0u);
  std::latch release(1);
  std::latch running(3);
  std::vector<std::string> names(3);
  std::atomic<int> slot{0}, done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      // Linux limits a thread name to 16 bytes, the ending zero included.
      char name[16] = {};
      (void)::pthread_getname_np(::pthread_self(), name, sizeof(name));
      // The atomic counter hands each task its own element, so the vector needs no lock.
      names[static_cast<std::size_t>(slot++)] = name;
      running.count_down();
      release.wait();
      ++done;
    }));
    EXPECT_EQ(pool.started_threads(), static_cast<std::size_t>(i + 1));
  }
  running.wait();  // all three busy: more work waits for one of them
  for (int i = 0; i < 5; ++i) pool.post([&] { ++done; });
  EXPECT_EQ(pool.started_threads(), 3u);
  release.count_down();
  pool.shutdown();
  // Three tasks held by the latch and five queued behind them.
  EXPECT_EQ(done, 8);
  EXPECT_EQ(names, std::vector<std::string>(3, "model"));
}

TEST(TaskPool, pools_hand_work_to_each_other) {
  TaskPool tasks(2, "task");
  TaskPool model(4, "model");
  std::promise<std::string> result;
  ASSERT_TRUE(tasks.post([&] {
    model.post([&] { result.set_value("from the model pool"); });
  }));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "from the model pool");
  EXPECT_EQ(tasks.thread_count(), 2u);
  EXPECT_EQ(model.thread_count(), 4u);
}

}  // namespace
}  // namespace vl::rt
