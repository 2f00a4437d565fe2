#pragma once
// The level-meter commands: start and stop the microphone level monitor, and ask whether it runs.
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

std::span<const std::pair<std::string_view, CommandFn>> audio_capture_commands();

}  // namespace vl::audio
