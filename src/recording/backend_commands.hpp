#pragma once
// The system-audio capture backends the settings page lists: one on this platform, nothing to
// choose and nothing stored.
#include "app/command.hpp"

namespace vl::audio {

app::CommandResult get_audio_backend_info(app::CommandContext& context);
app::CommandResult get_available_audio_backends(app::CommandContext& context);
app::CommandResult get_current_audio_backend(app::CommandContext& context);
app::CommandResult set_audio_backend(app::CommandContext& context);

}  // namespace vl::audio
