#pragma once
// What this build of the program consists of: the bound commands and the hooks of the set-up
// step and the exit path, filled from the subsystems that exist.
#include "app/command_table.hpp"
#include "app/exit_path.hpp"
#include "app/setup.hpp"
#include "support/result.hpp"

namespace vl::app {

struct Assembly {
  CommandTable commands;
  SetupHooks setup;
  ExitHooks exit;
};

// Binds every command and hook of the built subsystems. Fails only on a binding mistake (a name
// outside the fixed table or bound twice).
Status assemble(Assembly& assembly);

}  // namespace vl::app
