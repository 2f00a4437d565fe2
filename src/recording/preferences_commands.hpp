#pragma once
// The interface's commands on the recording preferences and the recordings folder.
#include <filesystem>

#include "app/command.hpp"
#include "recording/recording_preferences.hpp"

namespace vl::audio {


app::CommandResult get_recording_preferences(app::CommandContext& context);
app::CommandResult set_recording_preferences(app::CommandContext& context);
app::CommandResult set_recordings_folder(app::CommandContext& context);
app::CommandResult get_default_recordings_folder_path(app::CommandContext& context);
app::CommandResult open_recordings_folder(app::CommandContext& context);
app::CommandResult select_recording_folder(app::CommandContext& context);

}  // namespace vl::audio
