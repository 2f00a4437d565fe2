#pragma once
// Where the built-in model management meets the program: its registered state, its eight
// commands (the download tracked so that the exit ends it as cancelled), the start-up task that
// initialises the manager, and the summary task's context size of a built-in model.
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::app {

struct Assembly;

// Registers the state (sources from the environment, see builtin_model_servers_from_environment),
// binds the commands and fills the set-up hook. Fails only on a binding mistake.
Status wire_builtin_models(Assembly& assembly, shell::App& app);

}  // namespace vl::app
