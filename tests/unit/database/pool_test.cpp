/*
 * Checks how the pool lends SQLite connections and takes them back, and how it orders writers on
 * the one file. Each test makes a small WAL database, opens a pool on it and holds leases in local
 * variables, whose end of life returns the connection. Threads and short sleeps bring about
 * waiting, closing and ageing, so several tests depend on one step having had time to start before
 * the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "database/error.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db_test_support.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Pools do not create files, so this makes one and closes its connection on return, before a pool
// opens the path. WAL mode is kept in the file and holds for later connections.
std::filesystem::path make_database(const TempDir& dir) {
  ConnectionOptions create;
  create.create = true;
  auto connection = Connection::open(dir / "p.sqlite", create);
  EXPECT_TRUE(connection.ok());
  EXPECT_TRUE((*connection)->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE t(x)").ok());
  return dir / "p.sqlite";
}

TEST(Pool, OpeningFailsForMissingFileWithoutCreatingIt) {
  TempDir dir;
  auto pool = Pool::open(dir / "missing.sqlite");
  ASSERT_FALSE(pool.ok());
  EXPECT_NE(pool.error_text().find("unable to open database file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));
}

TEST(Pool, OpensOneConnectionAtOnceAndReusesIt) {
  TempDir dir;
  auto pool = Pool::open(make_database(dir));
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);
  for (int i = 0; i < 3; ++i) {
    // The lease ends with each pass, so the next acquire finds the same connection idle and the
    // size stays at 1.
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.ok());
  }
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, NeverLendsMoreThanMaxAndTimesOutWithItsText) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = 200ms;
  auto pool = Pool::open(make_database(dir), options);
  ASSERT_TRUE(pool.ok());
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto started = std::chrono::steady_clock::now();
  auto c = pool->acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error_text(), "pool timed out while waiting for an open connection");
  // The bound is a little under the 200 ms timeout to allow for clock rounding. The timeout must
  // neither return early nor open a third connection.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 180ms);
  EXPECT_EQ(pool->size(), 2u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  auto pool = Pool::open(make_database(dir), options);
  ASSERT_TRUE(pool.ok());
  // The optional lets the lease be ended at a chosen moment, by reset, once all four waiters are
  // queued.
  auto held = std::make_optional(std::move(pool->acquire()).value());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto connection = pool->acquire();
      ASSERT_TRUE(connection.ok());
      std::lock_guard lock(order_mutex);
      // The position is recorded while the connection is still held. The next waiter cannot get it
      // before that, so the list shows the true order of service.
      order.push_back(i);
    });
    // Let each waiter queue up before the next one starts.
    std::this_thread::sleep_for(30ms);
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Counts what this connection can see, including its own uncommitted rows.
std::int64_t rows_in_t(Connection& connection) {
  auto count = connection.prepare("SELECT count(*) AS n FROM t");
  EXPECT_TRUE(count.ok() && *count->step());
  return *count->row().get<std::int64_t>("n");
}

// SQLite alone lets a writer that ends and starts again take the file back while a waiting writer
// sleeps between its polls; through the pool the waiting writer goes first.
TEST(Pool, WritersTakeTheFileInArrivalOrder) {
  TempDir dir;
  auto pool = Pool::open(make_database(dir));
  ASSERT_TRUE(pool.ok());
  auto first = std::move(pool->acquire()).value();
  auto held = Transaction::begin(*first);
  ASSERT_TRUE(held.ok()) << held.error_text();
  std::atomic<bool> writing{false};
  // A jthread joins when it goes out of scope, so a failed assertion that leaves the test early
  // does not destroy a running thread.
  std::jthread second([&] {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.ok());
    auto insert = (*connection)->prepare("INSERT INTO t VALUES (2)");
    ASSERT_TRUE(insert.ok());
    // The flag is set just before the blocking call, so it shows only that the thread has got this
    // far. The sleep after the loop gives it time to start waiting.
    writing = true;
    auto inserted = insert->execute();
    EXPECT_TRUE(inserted.ok()) << inserted.error_text();
  });
  while (!writing) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // the second writer is waiting by now
  ASSERT_TRUE(first->execute_script("INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(held->commit().ok());
  auto again = Transaction::begin(*first);
  ASSERT_TRUE(again.ok()) << again.error_text();
  // One row is this connection's own, and the other can be there only if the second writer went
  // between the commit and the new begin.
  EXPECT_EQ(rows_in_t(*first), 2) << "the waiting writer was passed over";
  ASSERT_TRUE(again->commit().ok());
}

// A writer that waits out the busy timeout fails as SQLite would, and leaves the turn to others.
TEST(Pool, AWriterThatWaitsTooLongFailsAndTheFileStaysWritable) {
  TempDir dir;
  PoolOptions options;
  options.connection.busy_timeout = 200ms;
  auto pool = Pool::open(make_database(dir), options);
  ASSERT_TRUE(pool.ok());
  auto first = std::move(pool->acquire()).value();
  auto other = std::move(pool->acquire()).value();
  {
    auto held = Transaction::begin(*first);
    ASSERT_TRUE(held.ok());
    // The held transaction has written nothing, yet this begin fails, so begin itself claims the
    // right to write. The plain insert below waits for the same turn and gives the same error.
    auto late = Transaction::begin(*other);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error_text(), "error returned from database: (code: 5) database is locked");
    auto insert = other->prepare("INSERT INTO t VALUES (3)");
    auto inserted = insert->execute();
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error_text(), late.error_text());
  }  // rolled back here
  auto insert = other->prepare("INSERT INTO t VALUES (3)");
  EXPECT_TRUE(insert->execute().ok());
  // The temporary transaction ends with the statement and is rolled back. It shows that the first
  // connection can write again after the failed attempts, and the count stays at 1.
  ASSERT_TRUE(Transaction::begin(*first).ok());
  EXPECT_EQ(rows_in_t(*other), 1);
}

TEST(Pool, ReturnedConnectionHasItsOpenTransactionRolledBack) {
  TempDir dir;
  PoolOptions options;
  // One connection at most, so the second acquire must return the one that was handed back in the
  // middle of a transaction.
  options.max_connections = 1;
  auto pool = Pool::open(make_database(dir), options);
  {
    auto connection = pool->acquire();
    ASSERT_TRUE((*connection)->execute_script("BEGIN; INSERT INTO t VALUES (1)").ok());
  }
  auto connection = pool->acquire();
  EXPECT_FALSE((*connection)->in_transaction());
  auto count = (*connection)->prepare("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->row().get<std::int64_t>("n"), 0);
}

TEST(Pool, CloseWaitsForLentConnectionsAndRefusesLaterAcquires) {
  TempDir dir;
  auto pool = Pool::open(make_database(dir));
  ASSERT_TRUE(pool.ok());
  auto lent = std::make_optional(std::move(pool->acquire()).value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  // While close() waits, the pool already counts as closed: the acquire below is refused at once
  // instead of queueing.
  EXPECT_FALSE(closed) << "close() must wait for the lent connection";
  auto refused = pool->acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "attempted to acquire a connection on a closed pool");
  // The lease must end before the join, because close() returns only after the last connection is
  // back.
  lent.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->size(), 0u);
}

TEST(Pool, CloseWakesWaitersWithClosedError) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  auto pool = Pool::open(make_database(dir), options);
  auto lent = std::make_optional(std::move(pool->acquire()).value());
  auto waiting = std::async(std::launch::async, [&] { return pool->acquire(); });
  std::this_thread::sleep_for(50ms);
  std::thread closer([&] { pool->close(); });
  // The result is awaited while the connection is still lent, so only the close can have woken the
  // waiter. Returning the lease first could have given it a connection instead.
  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kPoolClosed);
  lent.reset();
  closer.join();
}

TEST(Pool, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  PoolOptions options;
  options.idle_timeout = 50ms;
  options.maintenance_interval = 20ms;
  auto pool = Pool::open(make_database(dir), options);
  ASSERT_TRUE(pool.ok());
  // With a 50 ms idle limit and a check every 20 ms, this leaves room for many passes. The pool
  // may shrink to nothing, even below the connection it opened at the start.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool->size(), 0u) << "the idle connection should have been closed";
  EXPECT_TRUE(pool->acquire().ok()) << "and a new one opened on demand";

  PoolOptions aging;
  aging.max_lifetime = 30ms;
  auto old_pool = Pool::open(dir / "p.sqlite", aging);
  {
    auto connection = old_pool->acquire();
    // The lease outlives the 30 ms limit while in use and is not cut short. Age is acted on when
    // the connection comes back, so the size is 0 right after the block.
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(old_pool->size(), 0u) << "a connection past its lifetime is retired when returned";
}

}  // namespace
}  // namespace vl::database
