#pragma once
// Opening the database when the program starts: the first-launch test, the opening with one
// recovery attempt for a damaged write-ahead log, and the first-launch notice to the interface.
#include <filesystem>

#include "database/manager.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::database {

// <app data dir>/meeting_minutes.sqlite and .../meeting_minutes.db. Fail with
// "failed to get app data dir: <reason>" when no application data directory can be named.
Result<std::filesystem::path> database_path();
Result<std::filesystem::path> legacy_database_path();

// True when the database file's metadata cannot be read (missing, or anything else in the way);
// creates and opens nothing.
Result<bool> is_first_launch();

// Creates the application data directory when needed and opens the database through
// DatabaseManager::create. When that fails with a text containing "malformed" (else "corrupt"),
// the -wal and -shm files are moved aside (kept beside the database under a time-stamped name, so
// no committed data is destroyed) and exactly one more attempt is made; its error is the one
// returned. Registers nothing and emits nothing.
Result<DatabaseManager> open_database_with_recovery(const PoolOptions& options = {});

// The pool options of the program's database: the key store registered with `app`.
PoolOptions app_pool_options(shell::App& app);

// Called once by the set-up step, which blocks on it. With a database file: opens it and registers
// AppState (error "Failed to initialize database manager: <text>"). Without one: opens nothing,
// registers a state that emits `first-launch-detected` after 500 ms on `clock`, and succeeds
// without waiting; releasing the app's states cancels a notice not yet sent.
Status initialize_database_on_startup(shell::App& app, rt::Clock& clock = rt::default_clock());

// Waits 500 ms and emits `first-launch-detected` (payload null) to every window. `app` must
// outlive the call.
void notify_first_launch(shell::App& app);

}  // namespace vl::database
