// The payloads of the events the pages follow, by event name.
export interface TranscriptUpdate {
  text: string;
  timestamp: string;
  source: string;
  sequence_id: number;
  chunk_start_time: number;
  is_partial: boolean;
  confidence: number;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  speaker: string | null;
  words: WordTiming[];
}

export interface WordTiming {
  w: string;
  s: number | null;
  e: number | null;
}

export interface TranscriptionError {
  error: string;
  userMessage: string;
  actionable: boolean;
}

export interface Events {
  "recording-started": { devices: string[]; message: string; workers: number };
  "recording-paused": unknown;
  "recording-resumed": unknown;
  "recording-stopped": { folder_path: string | null; meeting_name: string | null; message: string };
  "recording-stop-complete": boolean;
  "recording-error": string;
  // `track`: the recording's audio, or its system-audio track beside it.
  "recording-saving": { saving: boolean; at_seconds: number; message: string; track?: "recording" | "system_audio" };
  "recording-saved": { audio_file: string; meeting_folder: string | null; meeting_name: string | null; transcript_file: string | null };
  "transcription-error": TranscriptionError;
  "transcript-update": TranscriptUpdate;
}

export type EventName = keyof Events;
