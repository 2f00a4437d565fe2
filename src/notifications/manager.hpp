#pragma once
// The notification manager: an in-memory copy of the settings beside notifications.json, the
// filter (consent, recorded permission, do-not-disturb, the per-kind switches) and the records
// of consent, permission and manual do-not-disturb, each written to the file first and to memory
// second. Safe from any thread; the lock order is `initialized`, then `settings`; the store's
// file lock is never held with `settings`, and no notification is shown while `settings` is held.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "notifications/facility.hpp"
#include "notifications/records.hpp"
#include "notifications/settings_store.hpp"
#include "notifications/system_notifier.hpp"

namespace vl::notifications {

inline constexpr const char* kReminderTooLong = "Meeting reminder cannot be more than 24 hours (1440 minutes)";

class NotificationManager {
 public:
  // Makes the store (its error when that fails), loads the settings (the defaults when they
  // cannot be loaded) and writes them straight back, so that the file has every key; when that
  // write fails the defaults are kept in memory. Not yet initialized.
  static Result<std::shared_ptr<NotificationManager>> make(std::shared_ptr<NotificationFacility> facility,
                                                           const ConfigDirSource& config_dir,
                                                           std::shared_ptr<DamagedFiles> damaged = nullptr);

  // Once: records the permission in the file (only) when the file lacks it, and marks the
  // manager initialized. Fails when the permission cannot be written.
  Status initialize();
  bool is_initialized() const;

  // Initializes when needed, then shows the notification unless the filter refuses it (a
  // refusal is a success). Its buttons are shown only with `on_action` (see SystemNotifier).
  Status show_notification(Notification notification, NoticeActionHandler on_action = {});
  bool should_show(const Notification& notification) const;
  bool is_dnd_active() const;
  bool get_system_dnd_status() const { return system_.is_dnd_active(); }
  // Through `show_recording_started` and then the filter.
  Status show_recording_started_notification(const std::optional<std::string>& meeting);
  // Past every filter.
  Status show_test_notification();

  Status set_consent(bool consent);
  Result<bool> request_permission();
  Status set_manual_dnd(bool enabled);
  NotificationSettings get_settings() const;
  // Refuses a reminder over 1440 minutes; saves, then replaces the in-memory copy.
  Status update_settings(NotificationSettings settings);
  NotificationStats get_stats() const;
  void clear_notifications() const { system_.clear_all(); }

  const SystemNotifier& system() const { return system_; }

  NotificationManager(std::shared_ptr<NotificationFacility> facility,
                      std::shared_ptr<NotificationSettingsManager> store, NotificationSettings settings);

 private:
  SystemNotifier system_;
  std::shared_ptr<NotificationSettingsManager> store_;
  mutable std::shared_mutex settings_mutex_;
  NotificationSettings settings_;
  // The permission the settings file holds, so that a start reads and writes the file once.
  bool recorded_permission_ = false;
  mutable std::shared_mutex initialized_mutex_;
  bool initialized_ = false;
};

}  // namespace vl::notifications
