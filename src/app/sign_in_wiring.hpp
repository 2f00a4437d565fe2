#pragma once
// The browser sign-in and the desktop session, registered as states of the App for the account
// commands. The hand-off's web views come from the desktop, which run() registers as a
// shell::ChildWebViews when a display is present.
namespace vl::shell {
class App;
}

namespace vl::app {

void connect_sign_in(shell::App& app);

}  // namespace vl::app
