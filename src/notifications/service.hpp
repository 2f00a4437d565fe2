#pragma once
// The notifications subsystem as the program holds it: the slot with at most one manager, the
// desktop's notification service, and the three ways a manager gets into the slot (the start-up
// task, the interface's on-demand creation, the first recording-started notification). Every
// user of the slot holds its read lock for one manager operation; a creator makes its manager
// without any lock and writes it in under the write lock. Registered with the App; the
// commands reach it as their `managerState`. Safe from any thread.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "notifications/facility.hpp"
#include "notifications/manager.hpp"
#include "notifications/settings_store.hpp"

namespace vl::notifications {

class NotificationService {
 public:
  // `damaged`: where a settings file set aside is reported.
  NotificationService(std::shared_ptr<NotificationFacility> facility, ConfigDirSource config_dir,
                      std::shared_ptr<DamagedFiles> damaged = nullptr);

  // The manager in the slot, with the slot's read lock held for as long as the view lives;
  // `manager` is null while the slot is empty.
  struct ReadView {
    std::shared_lock<std::shared_mutex> lock;
    NotificationManager* manager = nullptr;
    explicit operator bool() const { return manager != nullptr; }
    NotificationManager* operator->() const { return manager; }
  };
  ReadView read() const;
  // Puts a manager in, replacing the one there (which goes once its last reader lets go).
  void put(std::shared_ptr<NotificationManager> manager);

  // A new manager, made and initialized.
  Result<std::shared_ptr<NotificationManager>> create_notification_manager() const;

  // The start-up task: makes a manager, records the permission, applies the consent the file
  // holds, and puts the manager in. Failures are logged.
  void init_notifications_at_startup();
  // The body of the on-demand creation: nothing when a manager is there; otherwise the error
  // "Failed to initialize notification manager: ..." when one cannot be made.
  Status initialize_manual();

  // Called by the recording right after a start, and after a stop has been saved. With no
  // manager (and none can be made, for the start) they fall back to showing title and body
  // directly, decided by the same filter on the settings file.
  Status show_recording_started_notification(const std::optional<std::string>& meeting);
  Status show_recording_stopped_notification();

  const std::shared_ptr<NotificationFacility>& facility() const { return facility_; }
  // Stops the notification service's thread; run at the program's exit.
  void shutdown() { facility_->shutdown(); }

 private:
  Status show_fallback(const Notification& preset, const std::string& body, const char* disabled_text) const;

  std::shared_ptr<NotificationFacility> facility_;
  ConfigDirSource config_dir_;
  std::shared_ptr<DamagedFiles> damaged_;
  mutable std::shared_mutex slot_mutex_;
  std::shared_ptr<NotificationManager> manager_;
};

}  // namespace vl::notifications
