#pragma once
// One SQLite connection with its settings and a cache of prepared statements. Used by one thread
// at a time (the pool lends it to one task); Statements it hands out must not outlive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/statement.hpp"
#include "database/write_gate.hpp"
#include "support/result.hpp"

struct sqlite3;

namespace vl::database {

struct ConnectionOptions {
  bool create = false;  // create a missing file (otherwise opening it fails)
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 100;
  // Shared by the connections of one pool; none for a connection of its own.
  std::shared_ptr<WriteGate> write_gate;
};

class Connection {
 public:
  // Opens `path` for reading and writing and applies the options. Fails with SQLite's error.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  const ConnectionOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for `sql` (one statement), from the cache when it holds one not in use.
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in order, without parameters; stops at the first failure.
  Status execute_script(std::string_view sql);

  // Closing this connection will not checkpoint the write-ahead log into the database file: used
  // when opening failed, so that a damaged log never reaches the main file.
  void keep_log_on_close();

  // The pool's write turn, taken before a write starts and given back when it ends. Without a
  // gate both do nothing. Fails as SQLite does ("database is locked") when the turn does not come
  // within the busy timeout.
  Status begin_write();
  void end_write();
  bool holds_write_turn() const { return holds_turn_; }

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  Connection(sqlite3* db, const ConnectionOptions& options);

  struct CacheEntry {
    std::string sql;
    std::shared_ptr<StatementHandle> handle;
  };

  sqlite3* db_;
  std::size_t cache_capacity_;
  std::shared_ptr<WriteGate> gate_;
  std::chrono::milliseconds busy_timeout_;
  bool holds_turn_ = false;
  std::list<CacheEntry> cache_;  // most recently used first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_index_;
  std::chrono::steady_clock::time_point opened_at_;
};

}  // namespace vl::database
