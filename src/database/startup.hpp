#pragma once
// Opening the database when the program starts: the first-launch test and the opening with one
// recovery attempt for a damaged write-ahead log.
#include <filesystem>

#include "database/manager.hpp"
#include "support/result.hpp"

namespace vl::database {

// <app data dir>/meeting_minutes.sqlite and .../meeting_minutes.db. Fail with
// "failed to get app data dir: <reason>" when no application data directory can be named.
Result<std::filesystem::path> database_path();
Result<std::filesystem::path> legacy_database_path();

// True when the database file's metadata cannot be read (missing, or anything else in the way);
// creates and opens nothing.
Result<bool> is_first_launch();

// Fails, naming what is there, unless `file` is a regular file or missing (a link, even to a
// library, is refused: SQLite would open and write beside what it leads to).
Status plain_library_file(const std::filesystem::path& file);

// Creates the application data directory when needed and opens the database through
// DatabaseManager::create. When that fails with a text containing "malformed" (else "corrupt"),
// the -wal and -shm files are moved aside (kept beside the database under a time-stamped name, so
// no committed data is destroyed) and exactly one more attempt is made; its error is the one
// returned. Registers nothing and emits nothing.
Result<DatabaseManager> open_database_with_recovery(const PoolOptions& options = {});

}  // namespace vl::database
