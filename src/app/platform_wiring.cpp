/*
 * Collects what the page plugins need from the system and the assembly, and registers them with
 * the host. The pointers are copied at the call, so the notification plugin and the dialogs must
 * be in the assembly before it.
 */
#include "app/platform_wiring.hpp"

#include <cstdlib>

#include "app/assembly.hpp"
#include "support/paths.hpp"

namespace vl::app {
namespace {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path autostart_dir() {
  // A variable that is set but empty counts as unset. With XDG_CONFIG_HOME=/data/cfg the result is
  // /data/cfg/autostart.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

}  // namespace

void add_platform_calls(shell::PluginHost& host, Assembly& a, shell::App& app, std::function<void()> relaunch) {
  shell::PlatformHooks hooks;
  hooks.stores = a.store_files;
  if (auto config = paths::user_config_dir()) hooks.config_dir = *config;
  hooks.autostart_dir = autostart_dir();
  std::error_code ec;
  // The error_code form does not throw on a failed read: the path is then empty and the start goes
  // on.
  hooks.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  hooks.exit = [&app](int code) { app.request_exit(code); };
  hooks.restart = std::move(relaunch);
  hooks.notifications = a.notification_plugin;
  hooks.dialogs = a.dialogs;
  shell::add_platform_plugins(host, std::move(hooks));
}

}  // namespace vl::app
