#pragma once
// The interface's command on the auto-stop of the running recording.
#include "command/command.hpp"

namespace vl::audio {

// `endTime`: the meeting's scheduled end (RFC 3339 with an offset) or null for none.
CommandResult auto_stop_set_scheduled_end(CommandContext& context);

}  // namespace vl::audio
