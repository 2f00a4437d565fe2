#pragma once
// The thin system layer of the manager: hands a notification's title, body and time-out to the
// desktop's notification service. Linux has no query for the desktop's do-not-disturb state, so
// it always answers inactive and do-not-disturb is the user's own switch (manual_dnd_mode).
#include <memory>

#include "notifications/facility.hpp"
#include "notifications/records.hpp"

namespace vl::notifications {

// The time-out as the daemon takes it: -1 for its own choice, 0 for never expiring.
int expire_timeout_ms(const NotificationTimeout& timeout);

class SystemNotifier {
 public:
  explicit SystemNotifier(std::shared_ptr<NotificationFacility> facility);

  // Fails with "Failed to show notification: " and the service's text. The notification's
  // buttons are shown only with `on_action`, which receives the clicked one's id.
  Status show_system_notification(const Notification& notification, NoticeActionHandler on_action = {}) const;
  // The desktop asks for no permission: always granted.
  bool request_permission() const;
  bool is_dnd_active() const { return false; }
  // Notifications already on screen stay; only logged.
  void clear_all() const;
  // Shows a bare title and body with the daemon's own time-out; the service's text on failure.
  Status show_plain(const std::string& title, const std::string& body) const;

 private:
  std::shared_ptr<NotificationFacility> facility_;
};

}  // namespace vl::notifications
