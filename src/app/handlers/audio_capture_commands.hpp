#pragma once
// The level-meter commands: start and stop the microphone level monitor, and ask whether it runs;
// start and stop the system audio's.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::audio {

// Argument `deviceNames` (list of device names; only the first is used, empty: the default
// microphone). Errors: "Failed to start audio level monitoring: {}".
CommandResult start_audio_level_monitoring(CommandContext& context);
CommandResult stop_audio_level_monitoring(CommandContext& context);
CommandResult is_audio_level_monitoring(CommandContext& context);
// Argument `deviceName` (optional output device name). Errors: "Failed to start system audio level
// monitoring: {}".
CommandResult start_system_level_monitoring(CommandContext& context);
CommandResult stop_system_level_monitoring(CommandContext& context);

std::span<const std::pair<std::string_view, CommandFn>> audio_capture_commands();

}  // namespace vl::audio
