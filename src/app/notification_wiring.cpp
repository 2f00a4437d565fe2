/*
 * Creates the notification service and gives it to its users: the App, the command table, the page
 * plugin, the start-up task and the recording service. They share one instance, so a manager set
 * up through one of them serves the others.
 */
#include "app/notification_wiring.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/notification_commands.hpp"
#include "app/notification_plugin.hpp"
#include "notifications/desktop_notify_library.hpp"
#include "notifications/service.hpp"
#include "recording/recording_service.hpp"
#include "support/paths.hpp"

namespace vl::app {

Status connect_notifications(Assembly& a, shell::App& app) {
  a.notifications = std::make_shared<notifications::NotificationService>(
      std::make_shared<notifications::DesktopNotifyLibrary>(), [] { return paths::user_config_dir(); }, a.damaged_files);
  app.manage(a.notifications);
  for (const auto& [name, fn] : notifications::notification_commands()) VL_TRY(a.commands.bind(name, fn));
  // Made during assembly because add_platform_calls() later copies this pointer into the plugin
  // host's hooks.
  a.notification_plugin = make_notification_plugin(a.notifications);

  a.setup.init_notifications_at_startup = [service = a.notifications](shell::App&) {
    service->init_notifications_at_startup();
  };
  // Edits the recording's hooks in place and sets just these two, leaving those connected by other
  // subsystems as they are. It needs a.recording to exist already.
  a.recording->update_hooks([service = a.notifications](audio::RecordingHooks& hooks) {
    hooks.show_recording_started_notification = [service](shell::App&, std::optional<std::string> meeting) {
      return service->show_recording_started_notification(meeting);
    };
    hooks.show_recording_stopped_notification = [service](shell::App&) {
      return service->show_recording_stopped_notification();
    };
  });
  return ok();
}

}  // namespace vl::app
