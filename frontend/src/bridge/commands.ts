// The argument and result shapes of every command the pages call, as the back end reads and
// answers them. Argument keys are the commands' own (camelCase, or snake_case inside `args`).

export interface AudioDevice {
  name: string;
  device_type: "Input" | "Output";
}

export interface RecordingState {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  total_pause_duration: number;
  current_pause_duration: number | null;
}

export interface RecordingPreferences {
  save_folder: string;
  auto_save: boolean;
  file_format: string;
  preferred_mic_device: string | null;
  preferred_system_device: string | null;
}

// One saved segment of the running recording.
export interface TranscriptSegment {
  id: string;
  text: string;
  audio_start_time: number;
  audio_end_time: number;
  duration: number;
  display_time: string;
  confidence: number;
  sequence_id: number;
  speaker: string | null;
}

// A segment of a finished meeting as the interface hands it over for storing.
export interface MeetingSegment {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time: number | null;
  audio_end_time: number | null;
  duration: number | null;
  speaker: string | null;
  word_timings: string | null;
}

type NoArgs = Record<string, never>;

export interface Commands {
  get_audio_devices: { args: NoArgs; result: AudioDevice[] };
  get_recording_preferences: { args: NoArgs; result: RecordingPreferences };
  get_recording_state: { args: NoArgs; result: RecordingState };
  get_recording_meeting_name: { args: NoArgs; result: string | null };
  // The running recording's meeting folder.
  get_meeting_folder_path: { args: NoArgs; result: string | null };
  get_transcript_history: { args: NoArgs; result: TranscriptSegment[] };
  start_recording_with_devices_and_meeting: {
    args: { micDeviceName: string | null; systemDeviceName: string | null; meetingName: string | null };
    result: null;
  };
  // The meeting's scheduled end (RFC 3339), after which a minute of silence ends the recording.
  auto_stop_set_scheduled_end: { args: { endTime: string | null }; result: null };
  pause_recording: { args: NoArgs; result: null };
  resume_recording: { args: NoArgs; result: null };
  stop_recording: { args: { args: { save_path: string } }; result: null };
  api_save_transcript: {
    args: { meetingTitle: string; transcripts: MeetingSegment[]; folderPath: string | null };
    result: { meeting_id: string; message: string; status: string };
  };
  initialize_fresh_database: { args: NoArgs; result: null };
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type ResultOf<C extends CommandName> = Commands[C]["result"];
