#pragma once
// The plugin commands the pages may call, in their Linux forms, connected to this build: stores
// under the user's configuration folder, the autostart entry for this executable, the exit path
// and the relaunch, the notifications service and, when a display is present, the desktop's dialogs.
#include <functional>

#include "shell/app.hpp"
#include "shell/platform_plugins.hpp"
#include "shell/plugin_host.hpp"

namespace vl::app {

struct Assembly;

// `relaunch` asks for a new start of the program once this one has exited.
void add_platform_calls(shell::PluginHost& host, Assembly& assembly, shell::App& app, std::function<void()> relaunch);

}  // namespace vl::app
