#pragma once
// The system-audio capture backends the settings page lists: one on this platform, nothing to
// choose and nothing stored.
#include "command/command.hpp"

namespace vl::audio {

CommandResult get_audio_backend_info(CommandContext& context);
CommandResult get_available_audio_backends(CommandContext& context);
CommandResult get_current_audio_backend(CommandContext& context);
CommandResult set_audio_backend(CommandContext& context);

}  // namespace vl::audio
