#pragma once
// The level-meter commands: start and stop the microphone level monitor, and ask whether it runs.
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::audio {

// Argument `deviceNames` (list of device names; only the first is used, empty: the default
// microphone). Errors: "Failed to start audio level monitoring: {}".
app::CommandResult start_audio_level_monitoring(app::CommandContext& context);
app::CommandResult stop_audio_level_monitoring(app::CommandContext& context);
app::CommandResult is_audio_level_monitoring(app::CommandContext& context);

std::span<const std::pair<std::string_view, app::CommandFn>> audio_capture_commands();

}  // namespace vl::audio
