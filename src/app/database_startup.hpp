#pragma once
// The set-up step's opening of the database: the database's state registered with the App, or
// the first-launch notice to the interface.
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::database {

// Called once by the set-up step, which blocks on it. With a database file: opens it and registers
// AppState (error "Failed to initialize database manager: <text>"). Without one: opens nothing,
// registers a state that emits `first-launch-detected` after 500 ms, and succeeds without waiting;
// releasing the app's states cancels a notice not yet sent.
Status initialize_database_on_startup(shell::App& app);

// Waits 500 ms and emits `first-launch-detected` (payload null) to every window. `app` must
// outlive the call.
void notify_first_launch(shell::App& app);

}  // namespace vl::database
