#pragma once
// The recording's settings commands, outside start and stop: the scheduled end for auto-stop, preferences
// and the recordings folder, capture backends, checkpoint recovery and the recording's devices.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::audio {

std::span<const std::pair<std::string_view, CommandFn>> recording_settings_commands();

}  // namespace vl::audio
