/*
 * Brings the library into being and hands out a pool only once its schema is current. A missing
 * file is first imported from the legacy path or created empty; then the migrations run on one
 * pooled connection. Cleanup goes the other way, folding the write-ahead log into the database
 * before the pool closes.
 */
#include "database/manager.hpp"

#include <system_error>

#include "database/error.hpp"
#include "database/files.hpp"
#include "database/legacy_library.hpp"
#include "database/migration.hpp"
#include "database/repositories/meeting_search.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

constexpr const char* kTarget = "app_lib::database::manager";
namespace fs = std::filesystem;

}  // namespace

Status create_empty_library(const fs::path& path) {
  ConnectionOptions options;
  options.create = true;
  options.foreign_keys = false;
  auto connection = Connection::open(path, options);
  if (!connection) return connection.error();
  // WAL mode is recorded in the database file itself, so it outlasts this connection.
  return (*connection)->execute_script("PRAGMA journal_mode = WAL");
}

Result<DatabaseManager> DatabaseManager::create(const fs::path& db_path, const fs::path& legacy_db_path,
                                                const PoolOptions& options) {
  std::error_code ec;
  // A bare file name has an empty parent path and needs no directory.
  if (db_path.has_parent_path() && !fs::exists(db_path.parent_path(), ec)) {
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return io_error(ec.message());
  }

  // An existing library wins: the legacy file is looked at only when nothing lies at `db_path`.
  if (!fs::exists(db_path, ec)) {
    if (fs::exists(legacy_db_path, ec)) {
      log::info(kTarget, "Copying database from {} to {}", legacy_db_path.string(), db_path.string());
      VL_TRY(import_legacy_library(legacy_db_path, db_path, options));
    } else {
      log::info(kTarget, "Creating database at {}", db_path.string());
      VL_TRY(create_empty_library(db_path));
    }
  }

  auto pool = Pool::open(db_path, options);
  if (!pool) return pool.error();

  // The lambda's scope ends the use of the connection before the pool is closed on failure.
  Status migrated = [&]() -> Status {
    auto connection = pool->acquire();
    if (!connection) return connection.error();
    Status done = run_migrations(**connection, embedded_migrations());
    // Rows that writers outside the program left stale are brought up to date once.
    if (done) keep_meeting_list_current(**connection);
    // A database that cannot be opened is left exactly as it was found, its log included.
    if (!done) (*connection)->keep_log_on_close();
    return done;
  }();
  if (!migrated) {
    pool->close();
    return migrated.error();
  }
  return DatabaseManager(std::move(pool).value());
}

void DatabaseManager::cleanup() const {
  log::info(kTarget, "Starting database cleanup...");
  Status checkpoint = [&]() -> Status {
    auto connection = pool_.acquire();
    if (!connection) return connection.error();
    // TRUNCATE copies the log's pages into the database and then cuts the log file to zero bytes.
    return (*connection)->execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }();
  if (checkpoint) {
    log::info(kTarget, "WAL checkpoint completed successfully");
  } else {
    log::warn(kTarget, "WAL checkpoint failed (non-fatal): {}", checkpoint.error_text());
  }
  // Reached whether or not the checkpoint succeeded.
  pool_.close();
  log::info(kTarget, "Database connection pool closed");
}

}  // namespace vl::database
