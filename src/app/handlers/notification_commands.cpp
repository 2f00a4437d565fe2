/*
 * Exposes the notification manager to the interface as a table of named commands. Most handlers
 * read their arguments, then pass a small piece of work to a shared frame that finds the service,
 * takes the read view of its manager slot and runs the work on the manager. The handlers that ask
 * about readiness or set the manager up work on the service directly, because for them an empty
 * slot is not simply an error. Results go back as JSON, with null for an operation that has
 * nothing to tell.
 */
#include "app/handlers/notification_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "notifications/records.hpp"
#include "notifications/service.hpp"
#include "support/log.hpp"

namespace vl::notifications {
namespace {

constexpr const char* kTarget = "app_lib::notifications::commands";
constexpr const char* kNotInitialized = "Notification manager not initialized";

// The answer of a command that succeeded without a value: JSON null.
nlohmann::ordered_json done() { return nlohmann::ordered_json(nullptr); }

// A required argument: a missing key is refused with the shell's "missing required key" text, a
// value that cannot be read with the invalid-args text.
template <typename T>
Result<T> required(CommandContext& context, std::string_view key) {
  const nlohmann::json& args = context.args();
  // Arguments that are not an object hold no keys, so they get the same text as a missing key. For
  // set_manual_dnd without its argument that is "command set_manual_dnd missing required key
  // enabled".
  if (!args.is_object() || !args.contains(key))
    return fail(fmt::format("command {} missing required key {}", context.command(), key));
  return context.arg<T>(key);
}

// The service is shared state, and the pointer returned here keeps it alive while the handler uses
// it. The manager inside it may still be absent.
Result<std::shared_ptr<NotificationService>> slot_of(CommandContext& context) {
  return context.state<NotificationService>("managerState");
}

// The common frame: the command's log line, if it has one, then the slot's read lock for the
// length of one manager operation.
template <typename Work>
CommandResult with_manager(CommandContext& context, const std::optional<std::string>& line, Work work) {
  auto service = slot_of(context);
  if (!service) return service.error();
  // Logged before the slot is looked at, so the line appears even when the command then fails for
  // want of a manager.
  if (line) log::info(kTarget, "{}", *line);
  // The view stays in a local variable so that the lock outlasts the work. The work gets only a
  // reference to the manager and must not keep it after returning.
  auto view = (*service)->read();
  if (!view) return fail(kNotInitialized);
  return work(*view.manager);
}

// The frame with a log line. The text is built by the caller before the service is looked up.
template <typename Work>
CommandResult logged(CommandContext& context, std::string line, Work work) {
  return with_manager(context, std::move(line), std::move(work));
}

// The frame without a log line, used by the plain status queries.
template <typename Work>
CommandResult quiet(CommandContext& context, Work work) {
  return with_manager(context, std::nullopt, std::move(work));
}

CommandResult get_notification_settings(CommandContext& context) {
  return logged(context, "Getting notification settings",
                [](NotificationManager& m) -> CommandResult { return m.get_settings().to_json(); });
}

CommandResult set_notification_settings(CommandContext& context) {
  // Arguments are read before the frame is entered, so a bad one is reported first, even when
  // there is no manager, and nothing is logged.
  auto settings = required<NotificationSettings>(context, "settings");
  if (!settings) return settings.error();
  // Capturing by reference is sound because the frame runs the work before it returns. The work
  // moves the settings out, so it can run only once, which is what the frame does.
  return logged(context, "Setting notification settings", [&](NotificationManager& m) -> CommandResult {
    if (auto updated = m.update_settings(std::move(settings).value()); !updated)
      return fail("Failed to update settings: " + updated.error_text());
    return done();
  });
}

CommandResult request_notification_permission(CommandContext& context) {
  return logged(context, "Requesting notification permission", [](NotificationManager& m) -> CommandResult {
    auto granted = m.request_permission();
    if (!granted) return fail("Failed to request permission: " + granted.error_text());
    // A refused permission is a successful answer of false; only a request that could not be made
    // is a failure.
    return nlohmann::ordered_json(*granted);
  });
}

CommandResult show_notification(CommandContext& context) {
  auto notification = required<Notification>(context, "notification");
  if (!notification) return notification.error();
  // The title is copied into the log line before the work moves the notification away.
  return logged(context, "Showing custom notification: " + notification->title, [&](NotificationManager& m) -> CommandResult {
    if (auto shown = m.show_notification(std::move(notification).value()); !shown)
      return fail("Failed to show notification: " + shown.error_text());
    return done();
  });
}

CommandResult show_test_notification(CommandContext& context) {
  return logged(context, "Showing test notification", [](NotificationManager& m) -> CommandResult {
    if (auto shown = m.show_test_notification(); !shown) return fail("Failed to show test notification: " + shown.error_text());
    return done();
  });
}

CommandResult is_dnd_active(CommandContext& context) {
  return quiet(context, [](NotificationManager& m) -> CommandResult { return nlohmann::ordered_json(m.is_dnd_active()); });
}

CommandResult get_system_dnd_status(CommandContext& context) {
  return quiet(context, [](NotificationManager& m) -> CommandResult { return nlohmann::ordered_json(m.get_system_dnd_status()); });
}

CommandResult set_manual_dnd(CommandContext& context) {
  auto enabled = required<bool>(context, "enabled");
  if (!enabled) return enabled.error();
  return logged(context, fmt::format("Setting manual DND mode: {}", *enabled), [&](NotificationManager& m) -> CommandResult {
    if (auto set = m.set_manual_dnd(*enabled); !set) return fail("Failed to set manual DND: " + set.error_text());
    return done();
  });
}

CommandResult set_notification_consent(CommandContext& context) {
  auto consent = required<bool>(context, "consent");
  if (!consent) return consent.error();
  return logged(context, fmt::format("Setting notification consent: {}", *consent), [&](NotificationManager& m) -> CommandResult {
    if (auto set = m.set_consent(*consent); !set) return fail("Failed to set consent: " + set.error_text());
    return done();
  });
}

CommandResult clear_notifications(CommandContext& context) {
  return logged(context, "Clearing all notifications", [](NotificationManager& m) -> CommandResult {
    m.clear_notifications();
    return done();
  });
}

// Bypasses the shared frame because a missing manager is an answer here, false, and not a failure.
CommandResult is_notification_system_ready(CommandContext& context) {
  auto service = slot_of(context);
  if (!service) return service.error();
  auto view = (*service)->read();
  // The view is tested first, so the manager is asked only when there is one.
  return nlohmann::ordered_json(view && view->is_initialized());
}

CommandResult initialize_notification_manager_manual(CommandContext& context) {
  auto service = slot_of(context);
  if (!service) return service.error();
  VL_TRY((*service)->initialize_manual());
  return done();
}

// Sets up whatever a test notification needs, in order: a manager, consent, permission, then the
// notification itself. The consent it sets is not taken back afterwards.
CommandResult test_notification_with_auto_consent(CommandContext& context) {
  auto service = slot_of(context);
  if (!service) return service.error();
  log::info(kTarget, "Testing notification with automatic consent");
  // The view is a temporary that ends with this statement, so the read lock is released before the
  // manager is initialized below. Kept in a variable, it would still be held during that call.
  const bool present = static_cast<bool>((*service)->read());
  if (!present) {
    if (auto made = (*service)->initialize_manual(); !made) return fail("Failed to initialize manager: " + made.error_text());
  }
  // Read anew, since the slot may have been filled just above; this view then covers the three
  // calls that follow.
  auto view = (*service)->read();
  if (!view) return fail(kNotInitialized);
  // Failures of consent and permission are only logged and the test goes on; the outcome of
  // showing the notification decides the answer.
  if (auto set = view->set_consent(true); !set) log::error(kTarget, "Failed to set consent: {}", set.error_text());
  if (auto granted = view->request_permission(); !granted)
    log::error(kTarget, "Failed to request permission: {}", granted.error_text());
  if (auto shown = view->show_test_notification(); !shown) return fail("Failed to show test notification: " + shown.error_text());
  return done();
}

CommandResult get_notification_stats(CommandContext& context) {
  return quiet(context, [](NotificationManager& m) -> CommandResult { return m.get_stats().to_json(); });
}

}  // namespace

// The returned span only points at the table, which is static so that it outlives the call. A new
// handler can be reached through this table only once it has an entry here.
std::span<const std::pair<std::string_view, CommandFn>> notification_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"get_notification_settings", get_notification_settings},
      {"set_notification_settings", set_notification_settings},
      {"request_notification_permission", request_notification_permission},
      {"show_notification", show_notification},
      {"show_test_notification", show_test_notification},
      {"is_dnd_active", is_dnd_active},
      {"get_system_dnd_status", get_system_dnd_status},
      {"set_manual_dnd", set_manual_dnd},
      {"set_notification_consent", set_notification_consent},
      {"clear_notifications", clear_notifications},
      {"is_notification_system_ready", is_notification_system_ready},
      {"initialize_notification_manager_manual", initialize_notification_manager_manual},
      {"test_notification_with_auto_consent", test_notification_with_auto_consent},
      {"get_notification_stats", get_notification_stats},
  };
  return kCommands;
}

}  // namespace vl::notifications
