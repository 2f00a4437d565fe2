#pragma once
// The desktop's file chooser in the running program: the back end's own choosing commands (the
// App's database::FileDialogs) and the dialog plugin's calls (Assembly::dialogs) both go through
// the one DesktopDialogs. Connected only when a display is present; without one, nothing is
// registered and the commands keep their headless answers.
#include <memory>

#include "app/assembly.hpp"
#include "shell/desktop_dialogs.hpp"

namespace vl::app {

// Call from run() once the desktop is loaded, before the plugin calls are added.
void connect_dialogs(Assembly& assembly, shell::App& app, std::shared_ptr<shell::DesktopDialogs> dialogs);

}  // namespace vl::app
