#pragma once
// The interface's command that tells what a meeting's recording lacks.
#include "command/command.hpp"

namespace vl::api {

// Argument `meetingId`. Answers the stretches its folder's metadata.json names as missing, by
// start: [{"what": "audio"|"transcript", "start_seconds", "length_seconds", "reason"?}]; an
// empty list for a meeting without a folder or without such stretches. Fails for an unknown
// meeting with "Meeting not found: <id>".
CommandResult get_meeting_missing_stretches(CommandContext& context);

}  // namespace vl::api
