#pragma once
// The Linux forms of the plugin commands the pages may call: the application's facts, key-value
// stores as JSON files under the user's configuration folder, launch at login as an XDG autostart
// entry, exiting and relaunching, the updater (updates come from the system's packages), dialogs
// (the desktop's, or a refusal the page's own chooser takes over from) and notifications (handed
// to the notifications service). Every handler is safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "shell/plugin_host.hpp"
#include "support/result.hpp"

namespace vl {
class StoreFiles;
}

namespace vl::shell {

inline constexpr std::string_view kUpdatesFromPackages =
    "Updates of vantiro log come from the system's packages: update it with the system's package manager";
inline constexpr std::string_view kNoSystemDialog = "No system dialog is available: choose in the page";
inline constexpr std::string_view kNoNotifications = "Notifications are not available in this build";

// What the notifications service answers for the notification plugin's commands.
class NotificationPlugin {
 public:
  virtual ~NotificationPlugin() = default;
  // `command` is the plugin command's name ("notify", "is_permission_granted", ...).
  virtual Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args) = 0;
};

// The desktop's dialogs (message, ask, confirm, open, save) with the plugin's arguments; answers
// as the dialog plugin does (the chosen path or paths, null when cancelled, a boolean for ask and
// confirm).
using DialogRunner = std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& args)>;

struct PlatformHooks {
  std::shared_ptr<StoreFiles> stores;
  // Where stores live (the user's configuration folder) and the autostart folder.
  std::filesystem::path config_dir;
  std::filesystem::path autostart_dir;
  // The program launch at login starts.
  std::filesystem::path executable;
  std::function<void(int code)> exit;
  std::function<void()> restart;
  // Null while the notifications service is not part of the build.
  std::shared_ptr<NotificationPlugin> notifications;
  // Empty without a display.
  DialogRunner dialogs;
};

// Registers the plugin commands above with `host`.
void add_platform_plugins(PluginHost& host, PlatformHooks hooks);

// The autostart entry's file in `autostart_dir`.
std::filesystem::path autostart_entry(const std::filesystem::path& autostart_dir);

}  // namespace vl::shell
