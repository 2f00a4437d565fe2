#pragma once
// DatabaseManager: owns the one connection pool of the local database and brings its schema up
// to date when it is created. Copies share the same pool. Safe from any thread.
#include <filesystem>

#include "database/pool.hpp"
#include "support/result.hpp"

namespace vl::database {

inline constexpr const char* kDatabaseFileName = "meeting_minutes.sqlite";
inline constexpr const char* kLegacyDatabaseFileName = "meeting_minutes.db";

// Creates an empty database file at `path` in write-ahead-log mode, without migrations.
Status create_empty_library(const std::filesystem::path& path);

class DatabaseManager {
 public:
  // Makes sure a database exists at `db_path` (creating its folder; bringing in the library at
  // `legacy_db_path` when only that exists, as import_legacy_library does, its refusal ending the
  // call; else creating an empty one in write-ahead-log mode),
  // opens the pool over it and runs the migrations. On failure the pool is released and the
  // access layer's error is returned (kIo for file work, kDatabase with SQLite's message, or the
  // migration runner's refusal).
  static Result<DatabaseManager> create(const std::filesystem::path& db_path,
                                        const std::filesystem::path& legacy_db_path,
                                        const PoolOptions& options = {});

  const Pool& pool() const { return pool_; }

  // At exit: checkpoints the write-ahead log into the database file (truncating the log), then
  // closes the pool and waits for every lent connection. Never fails; a failed checkpoint is
  // logged. Every later acquire fails with "attempted to acquire a connection on a closed pool".
  void cleanup() const;
  // The same as cleanup().
  void close() const { cleanup(); }

 private:
  explicit DatabaseManager(Pool pool) : pool_(std::move(pool)) {}
  Pool pool_;
};

}  // namespace vl::database
