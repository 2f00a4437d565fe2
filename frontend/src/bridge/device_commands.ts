// The recorder's device commands while a recording runs: the device monitor's events, drained one
// at a time, the reconnection of a lost device (or its replacement), and the system's output.
import "./commands";

type NoArgs = Record<string, never>;

export type MonitoredType = "Microphone" | "SystemAudio";

export type DeviceEvent =
  | { type: "DeviceDisconnected"; device_name: string; device_type: MonitoredType }
  | { type: "DeviceReconnected"; device_name: string; device_type: MonitoredType }
  | { type: "DeviceListChanged" };

export interface ReconnectionStatus {
  is_reconnecting: boolean;
  disconnected_device: { name: string; device_type: "Microphone" | "System" } | null;
}

export interface AudioOutputInfo {
  device_name: string;
  is_bluetooth: boolean;
  sample_rate: number | null;
  device_type: "Speaker" | "Headphones" | "Unknown";
}

declare module "./commands" {
  interface Commands {
    poll_audio_device_events: { args: NoArgs; result: DeviceEvent | null };
    get_reconnection_status: { args: NoArgs; result: ReconnectionStatus };
    attempt_device_reconnect: { args: { deviceName: string; deviceType: MonitoredType }; result: boolean };
    get_active_audio_output: { args: NoArgs; result: AudioOutputInfo };
  }
}
