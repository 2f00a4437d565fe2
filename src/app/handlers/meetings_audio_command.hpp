#pragma once
// The interface's command that finds a meeting folder's recording.
#include "command/command.hpp"

namespace vl::api {

// Argument `folderPath`. Answers the path of the folder's recording as text, or null when it has
// none; never fails on its own.
CommandResult get_meeting_audio_path(CommandContext& context);

}  // namespace vl::api
