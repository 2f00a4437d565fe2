#pragma once
// The scheduling-service commands that read or send the account's data: the transcript upload,
// the calendar scopes and events, and the contact and conversation searches. Each loads the stored
// account at its call; the table runs them on the executor for peer calls.
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::app {

// "vantiro_sync_transcription", "vantiro_get_calendar_scopes", "vantiro_get_calendar_events",
// "vantiro_search_contacts" and "vantiro_search_conversations".
std::vector<std::pair<std::string_view, CommandFn>> vantiro_service_commands();

}  // namespace vl::app
