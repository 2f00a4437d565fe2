// The commands and events of link imports, retranscription and the source check.
import "./commands";
import "./events";
import "./import_commands";

type NoArgs = Record<string, never>;

export interface RetranscriptionProgress {
  meeting_id: string;
  stage: string;
  progress_percentage: number;
  message: string;
}

export interface RetranscriptionComplete {
  duration_seconds: number | null;
  language: string | null;
  meeting_id: string;
  segments_count: number;
  // Pieces that could not be transcribed, of them those whose earlier lines were kept, and the
  // first one's failure; a piece left without lines is among the meeting's missing stretches.
  failed_segments: number;
  kept_segments: number;
  failure: string | null;
}

interface TranscriptionChoice {
  language: string | null;
  model: string | null;
  provider: string | null;
}

declare module "./commands" {
  interface Commands {
    fetch_url_title_command: { args: { url: string }; result: string | null };
    start_url_import_command: { args: { url: string; title: string | null } & TranscriptionChoice; result: { message: string } };
    start_retranscription_command: { args: { meetingId: string } & TranscriptionChoice; result: { meeting_id: string; message: string } };
    cancel_retranscription_command: { args: NoArgs; result: null };
    is_retranscription_in_progress_command: { args: NoArgs; result: boolean };
    source_check_meeting: { args: { meetingId: string }; result: number };
  }
}

declare module "./events" {
  interface Events {
    "retranscription-progress": RetranscriptionProgress;
    "retranscription-complete": RetranscriptionComplete;
    "retranscription-error": { meeting_id: string; error: string };
    "source-labels-updated": { meetingId: string };
  }
}
