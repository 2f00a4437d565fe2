#pragma once
// The meeting records commands of the interface: reading, saving, correcting, listing, searching
// and deleting meetings, their notes, and opening a meeting's folder or a web link. Each needs the
// registered database AppState (except open_external_url) and answers one error text on failure.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::api {

CommandResult api_get_meeting(CommandContext& context);
CommandResult api_get_meeting_metadata(CommandContext& context);
CommandResult api_get_meeting_transcripts(CommandContext& context);

CommandResult api_set_meeting_calendar_event(CommandContext& context);
CommandResult api_set_meeting_participants(CommandContext& context);
CommandResult api_save_meeting_title(CommandContext& context);
CommandResult api_delete_meeting(CommandContext& context);

CommandResult api_save_transcript(CommandContext& context);

CommandResult api_update_transcript_text(CommandContext& context);
CommandResult api_rename_meeting_speaker(CommandContext& context);
CommandResult api_update_transcript_speakers(CommandContext& context);

CommandResult api_get_meetings(CommandContext& context);
CommandResult api_search_transcripts(CommandContext& context);

CommandResult api_save_meeting_notes(CommandContext& context);
CommandResult api_get_meeting_notes(CommandContext& context);

CommandResult open_meeting_folder(CommandContext& context);
CommandResult open_external_url(CommandContext& context);

// The seventeen commands by name, for the command table.
std::span<const std::pair<std::string_view, CommandFn>> meetings_commands();

}  // namespace vl::api
