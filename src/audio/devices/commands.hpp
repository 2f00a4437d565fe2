#pragma once
// The interface's commands for audio devices outside a recording: the device list, the
// microphone permission prompt, echo cancellation, and the system-audio and permission commands
// (this platform needs no permission for either).
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::audio {

app::CommandResult get_audio_devices(app::CommandContext& context);
app::CommandResult trigger_microphone_permission(app::CommandContext& context);
app::CommandResult echo_cancellation_supported(app::CommandContext& context);

app::CommandResult get_system_audio_monitoring_status(app::CommandContext& context);
app::CommandResult start_system_audio_monitoring(app::CommandContext& context);
app::CommandResult stop_system_audio_monitoring(app::CommandContext& context);
app::CommandResult check_system_audio_permissions_command(app::CommandContext& context);
app::CommandResult list_system_audio_devices_command(app::CommandContext& context);
app::CommandResult start_system_audio_capture_command(app::CommandContext& context);
app::CommandResult trigger_system_audio_permission_command(app::CommandContext& context);
app::CommandResult check_screen_recording_permission_command(app::CommandContext& context);
app::CommandResult request_screen_recording_permission_command(app::CommandContext& context);

// The twelve commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, app::CommandFn>> audio_device_commands();

}  // namespace vl::audio
