// The argument and result shapes of the file import commands and the events an import sends.
import "./commands";
import "./events";

type NoArgs = Record<string, never>;

export interface AudioFileInfo {
  path: string;
  filename: string;
  duration_seconds: number;
  size_bytes: number;
  format: string;
}

export interface ImportProgress {
  stage: string;
  progress_percentage: number;
  message: string;
}

export interface ImportComplete {
  duration_seconds: number | null;
  meeting_id: string;
  segments_count: number;
  title: string;
}

declare module "./commands" {
  interface Commands {
    validate_audio_file_command: { args: { path: string }; result: AudioFileInfo };
    // Null when the user closed the desktop's chooser without choosing.
    select_and_validate_audio_command: { args: NoArgs; result: AudioFileInfo | null };
    start_import_audio_command: {
      args: { sourcePath: string; title: string; language: string | null; model: string | null; provider: string | null };
      result: { message: string };
    };
    cancel_import_command: { args: NoArgs; result: null };
    is_import_in_progress_command: { args: NoArgs; result: boolean };
  }
}

declare module "./events" {
  interface Events {
    "import-progress": ImportProgress;
    "import-warning": { warning: string; details: string | null };
    "import-complete": ImportComplete;
    "import-error": { error: string };
  }
}
