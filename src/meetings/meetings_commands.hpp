#pragma once
// The meeting records commands of the interface: reading, saving, correcting, listing, searching
// and deleting meetings, their notes, and opening a meeting's folder or a web link. Each needs the
// registered database AppState (except open_external_url) and answers one error text on failure.
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::api {

app::CommandResult api_get_meeting(app::CommandContext& context);
app::CommandResult api_get_meeting_metadata(app::CommandContext& context);
app::CommandResult api_get_meeting_transcripts(app::CommandContext& context);

app::CommandResult api_set_meeting_calendar_event(app::CommandContext& context);
app::CommandResult api_set_meeting_participants(app::CommandContext& context);
app::CommandResult api_save_meeting_title(app::CommandContext& context);
app::CommandResult api_delete_meeting(app::CommandContext& context);

app::CommandResult api_save_transcript(app::CommandContext& context);

app::CommandResult api_update_transcript_text(app::CommandContext& context);
app::CommandResult api_rename_meeting_speaker(app::CommandContext& context);
app::CommandResult api_update_transcript_speakers(app::CommandContext& context);

app::CommandResult api_get_meetings(app::CommandContext& context);
app::CommandResult api_search_transcripts(app::CommandContext& context);

app::CommandResult api_save_meeting_notes(app::CommandContext& context);
app::CommandResult api_get_meeting_notes(app::CommandContext& context);

app::CommandResult open_meeting_folder(app::CommandContext& context);
app::CommandResult open_external_url(app::CommandContext& context);

// The seventeen commands by name, for the command table.
std::span<const std::pair<std::string_view, app::CommandFn>> meetings_commands();

}  // namespace vl::api
