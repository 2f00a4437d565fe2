#pragma once
// The interface's commands on the recording preferences and the recordings folder.
#include <filesystem>

#include "app/command.hpp"
#include "audio/recording/recording_preferences.hpp"

namespace vl::audio {

// The stored preferences; the defaults (with a warning) when the store cannot be opened.
RecordingPreferences load_recording_preferences_or_defaults();
RecordingPreferences load_recording_preferences_or_defaults(const std::filesystem::path& store_path);

app::CommandResult get_recording_preferences(app::CommandContext& context);
app::CommandResult set_recording_preferences(app::CommandContext& context);
app::CommandResult set_recordings_folder(app::CommandContext& context);
app::CommandResult get_default_recordings_folder_path(app::CommandContext& context);
app::CommandResult open_recordings_folder(app::CommandContext& context);
app::CommandResult select_recording_folder(app::CommandContext& context);

}  // namespace vl::audio
