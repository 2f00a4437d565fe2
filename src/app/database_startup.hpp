#pragma once
// The set-up step's opening of the database: the database's state registered with the App, or
// the first-launch notice to the interface.
#include <filesystem>
#include <optional>
#include <string>

#include "database/manager.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::database {

// What the start found wrong with an existing database file. Registered with the App instead of
// AppState, for the start page to say what happened and to offer a new library.
struct LibraryProblem {
  enum class Kind {
    damaged,   // not a readable meeting library: moved aside
    empty,     // 0 bytes: moved aside
    unopened,  // could not be opened for another reason (access, a newer program): left as it is
  };
  Kind kind = Kind::damaged;
  std::string reason;
  std::filesystem::path file;
  std::optional<std::filesystem::path> kept_as;  // where it was moved
};

// The pool options of the program's database: the key store registered with `app`.
PoolOptions app_pool_options(shell::App& app);

// Called once by the set-up step, which blocks on it. With a database file: opens it, runs SQLite's
// quick check (unless the file is as the last clean exit left it, see remember_checked_library)
// and registers AppState. A file that is empty, damaged or of another shape is moved
// aside as "meeting_minutes.sqlite.damaged-<time>" (its -wal and -shm with it); that and any other
// failure to open it registers a LibraryProblem instead, and the start goes on. Without a file:
// opens nothing, registers a state that emits `first-launch-detected` after 500 ms on `clock`, and
// succeeds without waiting; releasing the app's states cancels a notice not yet sent. Fails only
// when no application data directory can be named.
Status initialize_database_on_startup(shell::App& app, rt::Clock& clock = rt::default_clock());

// At a clean exit, once the database is closed: keeps the file's size and change time, so that the
// next start skips the full read of SQLite's quick check when nothing changed the file since. The
// start that finds it removes it, so that a run that does not end cleanly is checked again.
void remember_checked_library();

// Waits 500 ms and emits `first-launch-detected` (payload null) to every window. `app` must
// outlive the call.
void notify_first_launch(shell::App& app);

}  // namespace vl::database
