#pragma once
// The interface's commands of the recording lifecycle: the three starts, stop, pause and resume,
// and the queries the interface polls while a recording runs.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::audio {

// `micDeviceName`, `systemDeviceName`, `meetingName` (text or null). Never falls back to the
// default devices. Errors: "Recording already in progress", "Failed to start recording: <E>".
CommandResult start_recording(CommandContext& context);
// The same names without / with `meetingName`; both absent records on the default devices.
// Errors: the start's text unchanged.
CommandResult start_recording_with_devices(CommandContext& context);
CommandResult start_recording_with_devices_and_meeting(CommandContext& context);
// `args`: {"save_path": text}. Null when nothing runs. Errors: "Failed to stop recording: <E>",
// "Failed to create save directory: <G>".
CommandResult stop_recording(CommandContext& context);
CommandResult pause_recording_command(CommandContext& context);
CommandResult resume_recording_command(CommandContext& context);
CommandResult is_recording_command(CommandContext& context);
CommandResult is_recording_paused_command(CommandContext& context);
// Text or null.
CommandResult get_recording_meeting_name(CommandContext& context);
CommandResult get_meeting_folder_path(CommandContext& context);
// The running recording's transcript segments, in order; empty without one.
CommandResult get_transcript_history(CommandContext& context);
// {"active_duration", "current_pause_duration", "is_active", "is_paused", "is_recording",
// "recording_duration", "total_pause_duration"}.
CommandResult get_recording_state(CommandContext& context);

std::span<const std::pair<std::string_view, CommandFn>> recording_lifecycle_commands();

}  // namespace vl::audio
