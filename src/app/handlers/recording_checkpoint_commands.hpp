#pragma once
// The interface's commands on the checkpoints of a meeting folder whose recording never got its
// final save: whether it has any, joining them into audio.mp4 or deleting them.
#include "command/command.hpp"

namespace vl::audio {

CommandResult has_audio_checkpoints_command(CommandContext& context);
CommandResult cleanup_checkpoints_command(CommandContext& context);
CommandResult recover_audio_from_checkpoints_command(CommandContext& context);

}  // namespace vl::audio
