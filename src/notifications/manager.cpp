/*
 * Decides whether a notification reaches the desktop and keeps the user's notification settings in
 * step with their file. A notification passes through `show_notification`, which initializes on
 * first use, applies the filter to the in-memory settings and hands what is left to the system
 * notifier. The setters write through the store first and change memory under `settings_mutex_`
 * after that, so a failed write leaves the old settings in force. Test notifications go straight
 * to the notifier.
 */
#include "notifications/manager.hpp"

#include <algorithm>
#include <mutex>

#include "notifications/presets.hpp"
#include "support/log.hpp"

namespace vl::notifications {
namespace {

constexpr const char* kTarget = "app_lib::notifications::manager";

}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<NotificationFacility> facility,
                                         std::shared_ptr<NotificationSettingsManager> store,
                                         NotificationSettings settings)
    : system_(std::move(facility)), store_(std::move(store)), settings_(std::move(settings)) {}

Result<std::shared_ptr<NotificationManager>> NotificationManager::make(std::shared_ptr<NotificationFacility> facility,
                                                                       const ConfigDirSource& config_dir,
                                                                       std::shared_ptr<DamagedFiles> damaged) {
  auto store = NotificationSettingsManager::make(config_dir, std::move(damaged));
  if (!store) return store.error();
  // A load error is not passed on: the defaults take the place of the settings and are written to
  // the file by the next step.
  NotificationSettings settings = (*store)->load_notification_settings().value_or(NotificationSettings{});
  if (!(*store)->save_notification_settings(settings)) settings = NotificationSettings{};
  // Taken before `settings` is moved into the manager. After a failed write it is the default,
  // false, so a permission granted later counts as a change and is written.
  const bool recorded = settings.system_permission_granted;
  auto manager = std::make_shared<NotificationManager>(std::move(facility), std::move(store).value(), std::move(settings));
  manager->recorded_permission_ = recorded;
  log::info(kTarget, "NotificationManager created successfully");
  return manager;
}

Status NotificationManager::initialize() {
  // Held exclusively to the end, so of two threads that both found the manager uninitialized one
  // does the work and the other returns at the check below.
  std::unique_lock lock(initialized_mutex_);
  if (initialized_) return ok();
  log::info(kTarget, "Initializing notification system...");
  // What `make` read and wrote is what the file holds: it is not read again.
  NotificationSettings recorded = get_settings();
  if (!recorded.consent_given) log::info(kTarget, "First launch detected, notification consent will be requested by UI");
  if (!recorded.system_permission_granted) {
    recorded.system_permission_granted = system_.request_permission();
    // A failed write returns with `initialized_` still false, so the next `show_notification`
    // tries again.
    VL_TRY(store_->save_notification_settings(recorded));
    std::unique_lock settings_lock(settings_mutex_);
    recorded_permission_ = recorded.system_permission_granted;
    log::info(kTarget, "System notification permission granted");
  }
  initialized_ = true;
  log::info(kTarget, "Notification system initialized successfully");
  return ok();
}

bool NotificationManager::is_initialized() const {
  std::shared_lock lock(initialized_mutex_);
  return initialized_;
}

bool NotificationManager::should_show(const Notification& notification) const {
  std::shared_lock lock(settings_mutex_);
  // The system's raw state is passed on; the filter itself weighs it against
  // `respect_do_not_disturb`.
  return passes_filter(settings_, notification, system_.is_dnd_active());
}

bool NotificationManager::is_dnd_active() const {
  std::shared_lock lock(settings_mutex_);
  // The user's own switch wins without asking the system, and counts even when
  // `respect_do_not_disturb` is off.
  if (settings_.manual_dnd_mode) return true;
  return settings_.respect_do_not_disturb && system_.is_dnd_active();
}

Status NotificationManager::show_notification(Notification notification, NoticeActionHandler on_action) {
  // The shared lock inside `is_initialized` is released before `initialize` takes the same mutex
  // exclusively; holding it across the call would deadlock.
  if (!is_initialized()) VL_TRY(initialize());
  if (!should_show(notification)) {
    log::info(kTarget, "Skipping notification due to settings: {}", notification.title);
    return ok();
  }
  log::info(kTarget, "Showing notification: {} - {}", notification.title, notification.body);
  return system_.show_system_notification(notification, std::move(on_action));
}

Status NotificationManager::show_recording_started_notification(const std::optional<std::string>& meeting) {
  bool enabled = false;
  {
    // The lock covers just this read. `show_notification` below locks the same mutex again,
    // exclusively if it has to initialize, so it must be free by then.
    std::shared_lock lock(settings_mutex_);
    enabled = settings_.notification_preferences.show_recording_started;
    log::info(kTarget, "🔔 Checking notification settings - show_recording_started: {}", enabled);
  }
  if (!enabled) {
    log::info(kTarget, "🚫 Recording started notification is disabled, skipping");
    return ok();
  }
  log::info(kTarget, "✅ Recording started notification is enabled, showing notification");
  return show_notification(build_recording_started_notification(meeting));
}

Status NotificationManager::show_test_notification() {
  // Neither initialization nor consent is asked for, and no click handler is passed.
  return system_.show_system_notification(build_test_notification());
}

Status NotificationManager::set_consent(bool consent) {
  // When the write fails, memory keeps the old consent and the filter goes on using it.
  VL_TRY(store_->update_consent(consent));
  std::unique_lock lock(settings_mutex_);
  settings_.consent_given = consent;
  log::info(kTarget, "User consent set to: {}", consent);
  return ok();
}

Result<bool> NotificationManager::request_permission() {
  const bool granted = system_.request_permission();
  bool recorded = false;
  {
    // Copied out under a short lock, so that the file write below runs without `settings_mutex_`.
    std::shared_lock lock(settings_mutex_);
    recorded = recorded_permission_;
  }
  // Written only when it changes what the file holds.
  if (granted != recorded) VL_TRY(store_->update_system_permission(granted));
  std::unique_lock lock(settings_mutex_);
  recorded_permission_ = granted;
  settings_.system_permission_granted = granted;
  return granted;
}

Status NotificationManager::set_manual_dnd(bool enabled) {
  VL_TRY(store_->set_manual_dnd_mode(enabled));
  std::unique_lock lock(settings_mutex_);
  // From here the filter turns away notifications below Critical, until the switch is cleared.
  settings_.manual_dnd_mode = enabled;
  log::info(kTarget, "Manual DND mode set to: {}", enabled);
  return ok();
}

NotificationSettings NotificationManager::get_settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

Status NotificationManager::update_settings(NotificationSettings settings) {
  log::info(kTarget, "📝 Updating notification settings:");
  log::info(kTarget, "   show_recording_started: {}", settings.notification_preferences.show_recording_started);
  log::info(kTarget, "   show_recording_stopped: {}", settings.notification_preferences.show_recording_stopped);
  const auto& minutes = settings.notification_preferences.meeting_reminder_minutes;
  // Checked before anything is saved, so a refusal leaves file and memory as they were. 1440
  // passes, 1441 is refused, and an empty list passes.
  if (std::any_of(minutes.begin(), minutes.end(), [](std::uint64_t m) { return m > 1440; })) return fail(kReminderTooLong);
  VL_TRY(store_->save_notification_settings(settings));
  log::info(kTarget, "💾 Settings saved to disk");
  std::unique_lock lock(settings_mutex_);
  // The save above put the caller's permission value in the file, so the recorded copy has to
  // follow it; otherwise `request_permission` would compare against a stale value.
  recorded_permission_ = settings.system_permission_granted;
  settings_ = std::move(settings);
  log::info(kTarget, "✅ Notification settings updated successfully");
  return ok();
}

NotificationStats NotificationManager::get_stats() const {
  // One lock for the whole copy, so the settings in the answer belong to the same moment.
  std::shared_lock lock(settings_mutex_);
  NotificationStats stats;
  stats.consent_given = settings_.consent_given;
  stats.system_permission_granted = settings_.system_permission_granted;
  stats.manual_dnd_active = settings_.manual_dnd_mode;
  stats.system_dnd_active = system_.is_dnd_active();
  // Taken from the per-kind switch that the filter obeys, not from the `recording_notifications`
  // setting; the reminders below likewise.
  stats.recording_notifications_enabled = settings_.notification_preferences.show_recording_started;
  stats.meeting_reminders_enabled = settings_.notification_preferences.show_meeting_reminders;
  return stats;
}

}  // namespace vl::notifications
