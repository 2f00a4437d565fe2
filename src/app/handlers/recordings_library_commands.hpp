#pragma once
// The meetings page's commands on recordings that no meeting holds: the list of those found in
// the recordings folders at start-up, and adding one of them to the library.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::api {

// No arguments. A JSON array of {"folder_path", "title", "created_at"}, the newest first.
CommandResult list_recordings_not_in_library(CommandContext& context);
// Argument `folderPath`, one of the listed folders. {"meeting_id"} of the meeting that holds it.
CommandResult add_recording_to_library(CommandContext& context);

// The two commands by name, for the command table.
std::span<const std::pair<std::string_view, CommandFn>> recordings_library_commands();

}  // namespace vl::api
