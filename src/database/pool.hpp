#pragma once
// The connection pool over one database file. A Pool is a cheap handle: copies share the same
// connections, which stay open while any handle exists or until close(). Safe from any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "database/connection.hpp"
#include "support/result.hpp"

namespace vl::secrets {
class KeyStore;
}

namespace vl::database {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};   // an idle connection older than this is closed
  std::chrono::milliseconds max_lifetime{1'800'000};  // a connection older than this is retired
  bool test_before_acquire = true;                    // ping an idle connection before lending it
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  std::chrono::milliseconds maintenance_interval{60'000};  // how often idle connections are checked
  ConnectionOptions connection;                             // create stays false for pooled connections
  // Reveals the provider keys stored protected; without one they cannot be read.
  std::shared_ptr<secrets::KeyStore> keys;
};

class Pool;
struct PoolState;

// A connection lent by the pool; it goes back (rolled back if a transaction was left open) when
// this object is destroyed. Must not outlive the task that acquired it.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Opens the pool and one connection at once (returned to the pool), so that a file that cannot
  // be opened fails here.
  static Result<Pool> open(const std::filesystem::path& path, const PoolOptions& options = {});

  // Lends a connection: an idle one, a new one while fewer than max_connections are open, or the
  // next one returned; waiters are served in arrival order. Fails with "pool timed out while
  // waiting for an open connection" after acquire_timeout, or "attempted to acquire a connection
  // on a closed pool".
  Result<PooledConnection> acquire() const;

  // From now on every acquire fails; idle connections close at once, and the call waits until
  // every lent connection has come back and is closed. Must not be called while holding one.
  void close() const;
  bool is_closed() const;

  std::size_t size() const;  // connections open now, lent or idle
  std::size_t idle() const;
  // The key store of the options; null when none was given.
  secrets::KeyStore* keys() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

}  // namespace vl::database
