/*
 * Keeps one notification manager in a slot behind a reader-writer lock and shows the recording
 * notifications through it. A manager is built and initialized with no lock held, then swapped in
 * by put(); users reach it through the view that read() returns. With an empty slot, the start
 * notification first tries to fill it, while the stop notification goes straight to
 * show_fallback(), which loads the settings file itself and shows plain text.
 */
#include "notifications/service.hpp"

#include <mutex>

#include "notifications/presets.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::notifications {
namespace {

// Log target for the start-up task's own outcome; the steps inside create_notification_manager()
// still log under kTarget.
constexpr const char* kStartupTarget = "app_lib";
constexpr const char* kTarget = "app_lib::notifications::commands";

// A missing name logs as None, which keeps it distinct from a present but empty one, logged inside
// Some(...).
std::string debug_form(const std::optional<std::string>& meeting) {
  return meeting ? "Some(" + debug_quoted(*meeting) + ")" : std::string("None");
}

}  // namespace

NotificationService::NotificationService(std::shared_ptr<NotificationFacility> facility, ConfigDirSource config_dir,
                                         std::shared_ptr<DamagedFiles> damaged)
    : facility_(std::move(facility)), config_dir_(std::move(config_dir)), damaged_(std::move(damaged)) {}

NotificationService::ReadView NotificationService::read() const {
  // The lock is taken before the pointer is read. The other way round, a concurrent put() could
  // replace and release the manager between the two steps.
  ReadView view{std::shared_lock(slot_mutex_), nullptr};
  view.manager = manager_.get();
  return view;
}

void NotificationService::put(std::shared_ptr<NotificationManager> manager) {
  // Declared before the lock so that it is destroyed after it: the old manager's reference is
  // dropped once the slot is unlocked, and a destructor that runs here does not hold up readers.
  std::shared_ptr<NotificationManager> previous;
  std::unique_lock lock(slot_mutex_);
  previous = std::exchange(manager_, std::move(manager));
}

Result<std::shared_ptr<NotificationManager>> NotificationService::create_notification_manager() const {
  log::info(kTarget, "Initializing notification manager...");
  auto manager = NotificationManager::make(facility_, config_dir_, damaged_);
  if (!manager) return manager.error();
  // A manager that fails to initialize is dropped here with its error, so the callers put in only
  // initialized ones.
  VL_TRY((*manager)->initialize());
  log::info(kTarget, "Notification manager initialized successfully");
  return manager;
}

void NotificationService::init_notifications_at_startup() {
  auto manager = create_notification_manager();
  if (!manager) {
    log::error(kStartupTarget, "Failed to initialize notification manager: {}", manager.error_text());
    return;
  }
  // The consent is the user's: the manager keeps what the settings file holds, so that a
  // withdrawn consent stays withdrawn across starts.
  if (auto granted = (*manager)->request_permission(); !granted)
    log::error(kStartupTarget, "Failed to request initial permission: {}", granted.error_text());
  // Reached even when the permission request failed: that error is logged and the manager is still
  // put into use.
  put(std::move(manager).value());
  log::info(kStartupTarget, "Notification system initialized with default permissions");
}

Status NotificationService::initialize_manual() {
  log::info(kTarget, "Manual initialization of notification manager requested");
  // The temporary view ends with this condition, so its read lock is gone before put() asks for
  // the write lock. Two callers may both find the slot empty and each make a manager; the later
  // put() then replaces the earlier one.
  if (read()) return ok();
  auto manager = create_notification_manager();
  if (!manager) {
    log::error(kTarget, "Failed to initialize notification manager manually: {}", manager.error_text());
    return fail("Failed to initialize notification manager: " + manager.error_text());
  }
  put(std::move(manager).value());
  log::info(kTarget, "Notification manager initialized successfully via manual command");
  return ok();
}

Status NotificationService::show_fallback(const Notification& preset, const std::string& body,
                                          const char* disabled_text) const {
  auto store = NotificationSettingsManager::make(config_dir_, damaged_);
  if (!store) return store.error();
  // Settings that cannot be loaded count as the defaults; only a store that cannot be made ends
  // the fallback with an error.
  const NotificationSettings settings = (*store)->load_notification_settings().value_or(NotificationSettings{});
  const NotificationPreferences& p = settings.notification_preferences;
  // Every kind other than RecordingStarted is judged by the stop switch.
  const bool enabled = preset.notification_type.kind == NotificationType::Kind::RecordingStarted
                           ? p.show_recording_started
                           : p.show_recording_stopped;
  if (!enabled) {
    log::info(kTarget, "{}", disabled_text);
    return ok();
  }
  // Consent, the recorded permission and do-not-disturb hold here as they do for the manager.
  if (!passes_filter(settings, preset, false)) {
    log::info(kTarget, "Skipping fallback notification due to settings: {}", preset.title);
    return ok();
  }
  log::info(kTarget, "Showing fallback notification through the desktop notification service: {} - {}", preset.title, body);
  auto shown = SystemNotifier(facility_).show_plain(preset.title, body);
  if (!shown) {
    log::error(kTarget, "Failed to show fallback notification: {}", shown.error_text());
    return fail("Failed to show notification: " + shown.error_text());
  }
  log::info(kTarget, "Successfully showed fallback notification: {}", preset.title);
  return ok();
}

Status NotificationService::show_recording_started_notification(const std::optional<std::string>& meeting) {
  log::info(kTarget, "Attempting to show recording started notification for meeting: {}", debug_form(meeting));
  {
    // This view must end with the inner block. Held any longer, its shared lock would make put()
    // below wait for its own thread.
    auto view = read();
    if (view) {
      log::info(kTarget, "Notification manager found, showing recording started notification");
      return view->show_recording_started_notification(meeting);
    }
  }
  log::info(kTarget, "Notification manager not initialized, initializing now...");
  auto manager = create_notification_manager();
  if (manager) {
    put(std::move(manager).value());
    log::info(kTarget, "Notification manager initialized, showing notification...");
    // The slot is read again because another thread may have replaced the manager since put().
    auto view = read();
    return view->show_recording_started_notification(meeting);
  }
  log::error(kTarget, "Failed to initialize notification manager: {}", manager.error_text());
  return show_fallback(build_recording_started_notification(meeting), recording_started_body(meeting),
                       "Recording started notification is disabled in settings, skipping fallback");
}

Status NotificationService::show_recording_stopped_notification() {
  {
    auto view = read();
    if (view) {
      // A disabled switch answers ok(), so the caller cannot tell a skipped notification from a
      // shown one.
      if (!view->get_settings().notification_preferences.show_recording_stopped) return ok();
      return view->show_notification(build_recording_stopped_notification());
    }
  }
  log::info(kTarget, "Notification manager not initialized for stop notification, using fallback...");
  return show_fallback(build_recording_stopped_notification(), kRecordingStoppedFallbackBody,
                       "Recording stopped notification is disabled in settings, skipping fallback");
}

}  // namespace vl::notifications
