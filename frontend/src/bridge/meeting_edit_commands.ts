// The commands that correct a stored meeting where the meeting page shows it: a transcript line's
// words and speaker, the people, the calendar link, and opening its folder.
import "./commands";

declare module "./commands" {
  interface Commands {
    api_update_transcript_text: { args: { transcriptId: string; newText: string }; result: null };
    // Pairs of the line's id and its new speaker.
    api_update_transcript_speakers: { args: { updates: [string, string][] }; result: number };
    api_set_meeting_participants: { args: { meetingId: string; participants: string[] }; result: { message: string } };
    api_set_meeting_calendar_event: {
      args: { meetingId: string; eventKey?: string | null; meetingLink?: string | null };
      result: null;
    };
    open_meeting_folder: { args: { meetingId: string }; result: null };
  }
}
