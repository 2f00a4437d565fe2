/*
 * Supplies the table that pairs the meeting commands' names with the functions that run them, for
 * a caller that registers or looks them up.
 */
#include "meetings/meetings_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vl::api {

std::span<const std::pair<std::string_view, CommandFn>> meetings_commands() {
  // Static, so the returned span stays valid after the call. The size is written out: change it
  // with the list, since an extra entry does not compile, while a missing one leaves an element
  // with an empty name at the end.
  static const std::array<std::pair<std::string_view, CommandFn>, 17> kCommands = {{
      {"api_get_meeting", api_get_meeting},
      {"api_get_meeting_metadata", api_get_meeting_metadata},
      {"api_get_meeting_transcripts", api_get_meeting_transcripts},
      {"api_set_meeting_calendar_event", api_set_meeting_calendar_event},
      {"api_set_meeting_participants", api_set_meeting_participants},
      {"api_save_meeting_title", api_save_meeting_title},
      {"api_delete_meeting", api_delete_meeting},
      {"api_save_transcript", api_save_transcript},
      {"api_update_transcript_text", api_update_transcript_text},
      {"api_rename_meeting_speaker", api_rename_meeting_speaker},
      {"api_update_transcript_speakers", api_update_transcript_speakers},
      {"api_get_meetings", api_get_meetings},
      {"api_search_transcripts", api_search_transcripts},
      {"api_save_meeting_notes", api_save_meeting_notes},
      {"api_get_meeting_notes", api_get_meeting_notes},
      {"open_meeting_folder", open_meeting_folder},
      {"open_external_url", open_external_url},
  }};
  return kCommands;
}

}  // namespace vl::api
