#pragma once
// The interface's commands for audio devices outside a recording: the device list, the
// microphone permission prompt, echo cancellation, the system-audio and permission commands
// (this platform needs no permission for either), and the open offer to record a detected call.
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
// The call offer the meeting-app detection keeps open, or null; and its decline.
CommandResult get_meeting_call_offer(CommandContext& context);
CommandResult dismiss_meeting_call_offer(CommandContext& context);

// The fourteen commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> audio_device_commands();

}  // namespace vl::audio
