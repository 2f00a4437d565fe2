#pragma once
// The interface's commands of the recording lifecycle: the three starts, stop, pause and resume,
// and the queries the interface polls while a recording runs.
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::audio {

// `micDeviceName`, `systemDeviceName`, `meetingName` (text or null). Never falls back to the
// default devices. Errors: "Recording already in progress", "Failed to start recording: <E>".
app::CommandResult start_recording(app::CommandContext& context);
// The same names without / with `meetingName`; both absent records on the default devices.
// Errors: the start's text unchanged.
app::CommandResult start_recording_with_devices(app::CommandContext& context);
app::CommandResult start_recording_with_devices_and_meeting(app::CommandContext& context);
// `args`: {"save_path": text}. Null when nothing runs. Errors: "Failed to stop recording: <E>",
// "Failed to create save directory: <G>".
app::CommandResult stop_recording(app::CommandContext& context);
app::CommandResult pause_recording_command(app::CommandContext& context);
app::CommandResult resume_recording_command(app::CommandContext& context);
app::CommandResult is_recording_command(app::CommandContext& context);
app::CommandResult is_recording_paused_command(app::CommandContext& context);
// Text or null.
app::CommandResult get_recording_meeting_name(app::CommandContext& context);
app::CommandResult get_meeting_folder_path(app::CommandContext& context);
// The running recording's transcript segments, in order; empty without one.
app::CommandResult get_transcript_history(app::CommandContext& context);
// {"active_duration", "current_pause_duration", "is_active", "is_paused", "is_recording",
// "recording_duration", "total_pause_duration"}.
app::CommandResult get_recording_state(app::CommandContext& context);

std::span<const std::pair<std::string_view, app::CommandFn>> recording_lifecycle_commands();

}  // namespace vl::audio
