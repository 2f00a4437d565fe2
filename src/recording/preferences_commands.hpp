#pragma once
// The interface's commands on the recording preferences and the recordings folder.
#include <filesystem>

#include "command/command.hpp"
#include "recording/recording_preferences.hpp"

namespace vl::audio {


CommandResult get_recording_preferences(CommandContext& context);
CommandResult set_recording_preferences(CommandContext& context);
CommandResult set_recordings_folder(CommandContext& context);
CommandResult get_default_recordings_folder_path(CommandContext& context);
CommandResult open_recordings_folder(CommandContext& context);
CommandResult select_recording_folder(CommandContext& context);

}  // namespace vl::audio
