/*
 * Turns a notification record into the notice the desktop's service takes and passes it to the
 * shared facility. show_system_notification() converts the time-out and chooses the call with or
 * without buttons, while show_plain() passes on a bare title and body and leaves logging and error
 * wording to its caller. Asking for permission and clearing only write to the log.
 */
#include "notifications/system_notifier.hpp"

#include <fmt/format.h>

#include <climits>

#include "support/log.hpp"

namespace vl::notifications {
namespace {

constexpr const char* kTarget = "app_lib::notifications::system";

}  // namespace

int expire_timeout_ms(const NotificationTimeout& timeout) {
  switch (timeout.kind) {
    case NotificationTimeout::Kind::Never:
      return 0;
    case NotificationTimeout::Kind::Seconds:
      // The bound is checked before multiplying so that the result fits an int: 5 seconds gives
      // 5000, while with a 32-bit int 2147483 gives 2147483000 and anything above that gives
      // INT_MAX.
      return timeout.seconds > static_cast<std::uint64_t>(INT_MAX / 1000) ? INT_MAX
                                                                           : static_cast<int>(timeout.seconds * 1000);
    case NotificationTimeout::Kind::Default:
      break;
  }
  return -1;
}

SystemNotifier::SystemNotifier(std::shared_ptr<NotificationFacility> facility) : facility_(std::move(facility)) {}

Status SystemNotifier::show_system_notification(const Notification& notification, NoticeActionHandler on_action) const {
  log::info(kTarget, "Attempting to show notification: {}", notification.title);
  log::info(kTarget, "Showing notification through the desktop notification service: {}", notification.title);
  const SystemNotice notice{notification.title, notification.body, expire_timeout_ms(notification.timeout)};
  std::vector<NoticeAction> actions;
  // Buttons are collected only when a handler can receive their clicks. A handler given with a
  // notification that has no actions goes unused, as the plain show() is called.
  if (on_action)
    for (const NotificationAction& action : notification.actions) actions.push_back({action.id, action.title});
  auto shown = actions.empty() ? facility_->show(notice)
                               : facility_->show_with_actions(notice, std::move(actions), std::move(on_action));
  if (!shown) {
    log::error(kTarget, "Desktop notification service failed to show the notification: {}", shown.error_text());
    return fail("Failed to show notification: " + shown.error_text());
  }
  log::info(kTarget, "Desktop notification shown: {}", notification.title);
  return ok();
}

bool SystemNotifier::request_permission() const {
  log::info(kTarget, "Requesting notification permission");
  log::info(kTarget, "The desktop notification service needs no permission: granted automatically");
  return true;
}

void SystemNotifier::clear_all() const { log::info(kTarget, "Clearing all notifications"); }

Status SystemNotifier::show_plain(const std::string& title, const std::string& body) const {
  return facility_->show(SystemNotice{title, body, -1});
}

}  // namespace vl::notifications
