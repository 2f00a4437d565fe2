#pragma once
// The pages' notification plugin calls answered by the notifications service: "notify" (and
// "show") through the manager's filter, as the show_notification command does; the permission
// the manager records for "is_permission_granted" and "permission_state"; "request_permission"
// records it and answers "granted" or "denied". The plugin's other commands are refused.
#include <memory>

#include "notifications/service.hpp"
#include "shell/platform_plugins.hpp"

namespace vl::app {

std::shared_ptr<shell::NotificationPlugin> make_notification_plugin(
    std::shared_ptr<notifications::NotificationService> service);

}  // namespace vl::app
