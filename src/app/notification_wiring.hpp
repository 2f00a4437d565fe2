#pragma once
// The notifications subsystem in the running program: the desktop's notification service over
// libnotify, the service with the manager slot (registered with the App, the commands'
// `managerState`), the fourteen commands, the start-up task and the recording's two hooks.
#include "app/assembly.hpp"

namespace vl::app {

// Call once from assemble(), after the recording service exists.
Status connect_notifications(Assembly& assembly, shell::App& app);

}  // namespace vl::app
