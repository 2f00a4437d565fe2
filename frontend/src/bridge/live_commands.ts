// The commands and event of the recorder's live view: the microphone level meter and the key-value
// store files the pages keep their own choices in.
import "./commands";
import "./events";

type NoArgs = Record<string, never>;

export interface AudioLevel {
  device_name: string;
  device_type: string;
  rms_level: number;
  peak_level: number;
  is_active: boolean;
}

declare module "./commands" {
  interface Commands {
    start_audio_level_monitoring: { args: { deviceNames: string[] }; result: null };
    stop_audio_level_monitoring: { args: NoArgs; result: null };
    // The system audio's meter: an output device as the recording captures it (null: the default).
    start_system_level_monitoring: { args: { deviceName: string | null }; result: null };
    stop_system_level_monitoring: { args: NoArgs; result: null };
    "plugin:store|load": { args: { path: string }; result: number };
    // [value, whether the key is present]
    "plugin:store|get": { args: { rid: number; key: string }; result: [unknown, boolean] };
    "plugin:store|set": { args: { rid: number; key: string; value: unknown }; result: null };
  }
}

declare module "./events" {
  interface Events {
    "audio-levels": { timestamp: number; levels: AudioLevel[] };
    "system-audio-levels": { timestamp: number; levels: AudioLevel[] };
  }
}
