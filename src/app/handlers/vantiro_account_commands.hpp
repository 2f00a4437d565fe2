#pragma once
// The account commands in the running program: "vantiro_sign_in", "vantiro_connect" and
// "vantiro_disconnect", run on the executor for peer calls (they wait on the realm, the service
// and the person). The browser sign-in opens the system browser; the window sign-in uses the
// desktop's sign-in window, which run() registers when a display is present.
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::app {

struct Assembly;

// Makes the account commands' service (after the sign-in and the desktop session are
// registered), keeps it in the assembly for the exit, and binds the three commands.
Status bind_vantiro_account_commands(Assembly& a, shell::App& app);

}  // namespace vl::app
