#pragma once
// The account reads (status, connected, auto-start, the account's transcription address) and the appointment picker's list. The reads
// touch only the credential store; the picker's list reaches the service, so the table runs it on
// the executor for peer calls.
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::app {

// "vantiro_get_status", "vantiro_is_connected", "vantiro_get_auto_start",
// "vantiro_set_auto_start", "vantiro_get_appointments_in_range" and "vantiro_inference_endpoint".
std::vector<std::pair<std::string_view, CommandFn>> vantiro_calendar_commands();

}  // namespace vl::app
