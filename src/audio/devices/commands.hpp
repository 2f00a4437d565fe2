#pragma once
// The interface's commands for audio devices outside a recording: the device list, the
// microphone permission prompt, echo cancellation, and the system-audio and permission commands
// (this platform needs no permission for either).
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::audio {

CommandResult get_audio_devices(CommandContext& context);
CommandResult trigger_microphone_permission(CommandContext& context);
CommandResult echo_cancellation_supported(CommandContext& context);

CommandResult get_system_audio_monitoring_status(CommandContext& context);
CommandResult start_system_audio_monitoring(CommandContext& context);
CommandResult stop_system_audio_monitoring(CommandContext& context);
CommandResult check_system_audio_permissions_command(CommandContext& context);
CommandResult list_system_audio_devices_command(CommandContext& context);
CommandResult start_system_audio_capture_command(CommandContext& context);
CommandResult trigger_system_audio_permission_command(CommandContext& context);
CommandResult check_screen_recording_permission_command(CommandContext& context);
CommandResult request_screen_recording_permission_command(CommandContext& context);

// The twelve commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> audio_device_commands();

}  // namespace vl::audio
