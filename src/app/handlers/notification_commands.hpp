#pragma once
// The interface's fourteen notification commands: thin layers over the manager in the slot of
// the registered NotificationService (`managerState`). With the slot empty, all but the two
// creating commands and the readiness query fail with "Notification manager not initialized".
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::notifications {

std::span<const std::pair<std::string_view, CommandFn>> notification_commands();

}  // namespace vl::notifications
