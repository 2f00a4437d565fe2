import { invoke } from "../bridge/client";
import type { AudioDevice } from "../bridge/commands";

// The name the start command expects: the device's name and its direction.
export function deviceArgument(device: AudioDevice): string {
  return device.name + (device.device_type === "Input" ? " (input)" : " (output)");
}

// A preferred device given with or without its direction suffix, if it is among `devices`.
export function preferredChoice(devices: AudioDevice[], preferred: string | null | undefined): string {
  if (!preferred) return "";
  const hit = devices.find((d) => deviceArgument(d) === preferred || d.name === preferred);
  return hit ? deviceArgument(hit) : "";
}

// Keeps the devices a recording started with as the preferred ones, so that the next recording
// (and dictation, which shares the microphone) starts with them. "" is the default device.
export async function rememberDevices(mic: string, system: string): Promise<void> {
  const preferences = await invoke("get_recording_preferences");
  const preferred_mic_device = mic === "" ? null : mic;
  const preferred_system_device = system === "" ? null : system;
  if (preferences.preferred_mic_device === preferred_mic_device && preferences.preferred_system_device === preferred_system_device) return;
  await invoke("set_recording_preferences", { preferences: { ...preferences, preferred_mic_device, preferred_system_device } });
}

export function DevicePicker(props: {
  id: string;
  label: string;
  devices: AudioDevice[] | null;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}) {
  const { id, label, devices, value, disabled, onChange } = props;
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select
        id={id}
        value={value}
        disabled={disabled || devices === null}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{devices === null ? "Loading devices…" : "Default device"}</option>
        {(devices ?? []).map((d) => {
          const v = deviceArgument(d);
          return (
            <option key={v} value={v}>
              {d.name}
            </option>
          );
        })}
      </select>
    </div>
  );
}
