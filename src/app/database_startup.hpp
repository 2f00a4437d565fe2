#pragma once
// The set-up step's opening of the database: the database's state registered with the App, or
// the first-launch notice to the interface.
#include "database/manager.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::database {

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
