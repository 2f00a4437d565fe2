/*
 * Lends a bounded number of connections to one database file and takes them back for reuse. One
 * mutex guards the idle list, the queue of waiters and the counters, while connections are opened,
 * pinged and closed outside it so that other tasks aren't held up. A task gets an idle connection,
 * opens one in a slot it has reserved, or queues until a release hands it a connection or a slot.
 * A background thread drops expired idle connections, and close waits until the count of open ones
 * reaches zero.
 */
#include "database/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "database/error.hpp"
#include "support/log.hpp"

namespace vl::database {

namespace {
constexpr const char* kTarget = "app_lib::database::pool";
using Clock = std::chrono::steady_clock;
}  // namespace

struct PoolState {
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  // A task waiting for a connection; served in arrival order. It receives either a connection or
  // the right to open one (`permit`), or learns that the pool closed.
  struct Waiter {
    std::unique_ptr<Connection> connection;
    bool permit = false;
    bool closed = false;
    std::condition_variable ready;
    bool served() const { return connection || permit || closed; }
  };

  // Each connection is opened with these same options, so all of them share the one write gate
  // made here.
  PoolState(std::filesystem::path file, PoolOptions settings) : path(std::move(file)), options(std::move(settings)) {
    options.connection.create = false;
    options.connection.write_gate = std::make_shared<WriteGate>();
  }

  // The thread uses the mutex and lists of this object, so it is stopped and joined before any
  // member is destroyed.
  ~PoolState() {
    maintenance.request_stop();
    maintenance_wake.notify_all();
    if (maintenance.joinable()) maintenance.join();
  }

  void start_maintenance() {
    maintenance = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mutex);
      while (!stop.stop_requested()) {
        // The predicate is constantly false, so the wait ends only at the interval or on a stop
        // request.
        maintenance_wake.wait_for(lock, stop, options.maintenance_interval, [] { return false; });
        if (stop.stop_requested()) break;
        auto expired = take_expired_locked();
        lock.unlock();
        // Closing happens with the mutex released, so acquire and release can go on meanwhile.
        expired.clear();
        lock.lock();
      }
    });
  }

  // Either limit is enough. With the defaults, a connection opened 31 minutes ago and idle for one
  // is expired, since 1,860,000 ms exceeds the lifetime of 1,800,000 ms.
  bool expired(const Connection& connection, Clock::time_point idle_since, Clock::time_point now) const {
    return now - idle_since >= options.idle_timeout || now - connection.opened_at() >= options.max_lifetime;
  }

  // Needs the mutex held. No permit is passed on for the freed slots: a task queues only when
  // nothing is idle, and release serves waiters before it refills the idle list, so idle entries
  // and waiters don't coexist.
  std::vector<std::unique_ptr<Connection>> take_expired_locked() {
    std::vector<std::unique_ptr<Connection>> out;
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it->connection, it->since, now)) {
        out.push_back(std::move(it->connection));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    return out;
  }

  // Gives a freed slot (after a connection closed) to the first waiter.
  void pass_permit_locked() {
    if (closed || waiters.empty() || open >= options.max_connections) return;
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->permit = true;
    // The slot is reserved on the waiter's behalf before it wakes. With a limit of 10, a close
    // brings the count to 9 and this brings it back to 10, so a newcomer can't take the slot.
    ++open;
    next->ready.notify_one();
  }

  void release(std::unique_ptr<Connection> connection) {
    // An open transaction and the write claim must end before the next borrower can get the
    // connection.
    if (connection->in_transaction()) (void)connection->execute_script("ROLLBACK");
    connection->end_write();
    // Declared outside the locked block, so a retired connection is destroyed after the mutex is
    // released.
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lock(mutex);
      --lent;
      bool retire = closed || Clock::now() - connection->opened_at() >= options.max_lifetime;
      if (retire) {
        to_close = std::move(connection);
        --open;
        pass_permit_locked();
      } else if (!waiters.empty()) {
        // Handing the connection over directly, not through the idle list, keeps a newcomer from
        // overtaking the queue.
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->connection = std::move(connection);
        ++lent;
        next->ready.notify_one();
      } else {
        idle.push_back(Idle{std::move(connection), Clock::now()});
      }
      if (closed && open == 0) drained.notify_all();
    }
  }

  // The caller must already have counted the new connection in `open`. A failure, or a pool closed
  // in the meantime, gives that slot back, and a close waiting for zero is woken.
  Result<std::unique_ptr<Connection>> open_connection() {
    auto connection = Connection::open(path, options.connection);
    std::lock_guard lock(mutex);
    if (!connection) {
      --open;
      pass_permit_locked();
      if (closed && open == 0) drained.notify_all();
      return connection.error();
    }
    if (closed) {
      --open;
      if (open == 0) drained.notify_all();
      return pool_closed();
    }
    ++lent;
    return connection;
  }

  static bool ping(Connection& connection) { return connection.execute_script("SELECT 1").ok(); }

  Result<std::unique_ptr<Connection>> acquire() {
    const auto started = Clock::now();
    const auto deadline = started + options.acquire_timeout;
    for (;;) {
      std::vector<std::unique_ptr<Connection>> to_close;
      std::unique_ptr<Connection> candidate;
      bool may_open = false;
      bool from_idle = false;
      {
        std::unique_lock lock(mutex);
        if (closed) return pool_closed();
        // While others wait, a newcomer goes straight to the queue, which keeps arrival order.
        if (waiters.empty()) {
          auto now = Clock::now();
          while (!idle.empty()) {
            // Taken from the back, the most recently returned first, so surplus connections at the
            // front can reach their idle timeout.
            Idle entry = std::move(idle.back());
            idle.pop_back();
            if (expired(*entry.connection, entry.since, now)) {
              to_close.push_back(std::move(entry.connection));
              --open;
              continue;
            }
            candidate = std::move(entry.connection);
            from_idle = true;
            ++lent;
            break;
          }
          if (!candidate && open < options.max_connections) {
            ++open;
            may_open = true;
          }
        }
        if (!candidate && !may_open) {
          Waiter waiter;
          // The queue holds a pointer into this stack frame. Whoever serves the waiter removes it
          // under the mutex, and a timed-out waiter erases itself, so no pointer outlives the
          // frame.
          waiters.push_back(&waiter);
          waiter.ready.wait_until(lock, deadline, [&] { return waiter.served(); });
          if (!waiter.served()) {
            std::erase(waiters, &waiter);
            return pool_timed_out();
          }
          if (waiter.closed) return pool_closed();
          if (waiter.connection) {
            // release has already counted this one as lent.
            candidate = std::move(waiter.connection);
          } else {
            may_open = true;
          }
        }
      }
      to_close.clear();

      if (may_open) {
        auto opened = open_connection();
        if (!opened) return opened.error();
        candidate = std::move(opened).value();
      } else if (from_idle && options.test_before_acquire && !ping(*candidate)) {
        {
          // The connection failed its ping: its slot is given up, to the first waiter if there is
          // one, and the loop tries again until the deadline.
          std::lock_guard lock(mutex);
          --lent;
          --open;
          pass_permit_locked();
        }
        candidate.reset();
        if (Clock::now() >= deadline) return pool_timed_out();
        continue;
      }

      if (Clock::now() - started > options.slow_acquire_threshold) {
        log::warn(kTarget, "acquired connection, but time to acquire exceeded slow threshold");
      }
      return candidate;
    }
  }

  void close() {
    std::vector<std::unique_ptr<Connection>> to_close;
    std::unique_lock lock(mutex);
    closed = true;
    for (auto& entry : idle) to_close.push_back(std::move(entry.connection));
    // Lent connections and those being opened stay counted, and the wait below is for them.
    open -= idle.size();
    idle.clear();
    for (Waiter* waiter : waiters) {
      waiter->closed = true;
      waiter->ready.notify_one();
    }
    waiters.clear();
    lock.unlock();
    to_close.clear();
    lock.lock();
    drained.wait(lock, [&] { return open == 0; });
  }

  const std::filesystem::path path;
  PoolOptions options;

  mutable std::mutex mutex;
  std::deque<Idle> idle;
  std::deque<Waiter*> waiters;
  std::size_t open = 0;  // idle + lent + being opened
  std::size_t lent = 0;
  bool closed = false;
  std::condition_variable drained;
  std::condition_variable_any maintenance_wake;
  std::jthread maintenance;  // last: stops before the members it uses go away
};

PooledConnection::~PooledConnection() {
  // A moved-from object holds no connection, so each loan is returned once.
  if (connection_) pool_->release(std::move(connection_));
}

Result<Pool> Pool::open(const std::filesystem::path& path, const PoolOptions& options) {
  auto state = std::make_shared<PoolState>(path, options);
  {
    auto first = state->acquire();
    if (!first) return first.error();
    // The trial connection becomes the pool's first idle one.
    state->release(std::move(first).value());
  }
  state->start_maintenance();
  return Pool(std::move(state));
}

Result<PooledConnection> Pool::acquire() const {
  auto connection = state_->acquire();
  if (!connection) return connection.error();
  return PooledConnection(state_, std::move(connection).value());
}

void Pool::close() const { state_->close(); }

secrets::KeyStore* Pool::keys() const { return state_->options.keys.get(); }

bool Pool::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Pool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace vl::database
