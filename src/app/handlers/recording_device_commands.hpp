#pragma once
// The interface's commands on the devices of the running recording (its monitor's events, the
// reconnection status, a manual reconnection) and the description of the default output device.
#include "command/command.hpp"

namespace vl::audio {

CommandResult poll_audio_device_events(CommandContext& context);
CommandResult get_reconnection_status(CommandContext& context);
CommandResult attempt_device_reconnect_command(CommandContext& context);
CommandResult get_active_audio_output(CommandContext& context);

}  // namespace vl::audio
