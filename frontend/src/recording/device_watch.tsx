// Watches the recording's devices while it runs: a microphone or output that disappears is said at
// once, the recording picks it up again when it returns, and the person can record from another
// device meanwhile. The device monitor queues its events in the back end; they are drained here.
// A page opened after the loss learns it from the recording's reconnection status.
import { useEffect, useRef, useState } from "preact/hooks";
import type { AudioDevice } from "../bridge/commands";
import { invoke, messageOf } from "../bridge/client";
import type { MonitoredType } from "../bridge/device_commands";
import "../bridge/device_commands";

const POLL_MS = 1000;

interface Lost {
  name: string;
  type: MonitoredType;
}

const what = (type: MonitoredType) => (type === "Microphone" ? "microphone" : "system audio device");

export function DeviceWatch({ live }: { live: boolean }) {
  const [lost, setLost] = useState<Lost | null>(null);
  const [note, setNote] = useState<{ kind: "info" | "error"; text: string } | null>(null);
  const [choices, setChoices] = useState<AudioDevice[]>([]);
  const [choice, setChoice] = useState("");
  const [busy, setBusy] = useState(false);
  const lostNow = useRef<Lost | null>(null);

  const reconnect = async (name: string, type: MonitoredType, chosen: boolean) => {
    setBusy(true);
    try {
      const done = await invoke("attempt_device_reconnect", { deviceName: name, deviceType: type });
      if (done) {
        lostNow.current = null;
        setLost(null);
        setNote({ kind: "info", text: (chosen ? "Now recording from \u201c" : "\u201c") + name + (chosen ? "\u201d." : "\u201d is back: recording from it again.") });
      } else if (chosen) {
        setNote({ kind: "error", text: "\u201c" + name + "\u201d is not available. Pick another device." });
      }
    } catch (error) {
      setNote({ kind: "error", text: "Could not record from \u201c" + name + "\u201d: " + messageOf(error) });
    } finally {
      setBusy(false);
    }
  };

  // Says that `gone` is lost and offers the devices of its kind that are left.
  const showLost = async (gone: Lost) => {
    lostNow.current = gone;
    setLost(gone);
    setNote(null);
    const [devices, output] = await Promise.all([
      invoke("get_audio_devices").catch(() => [] as AudioDevice[]),
      gone.type === "SystemAudio" ? invoke("get_active_audio_output").catch(() => null) : Promise.resolve(null),
    ]);
    const kind = gone.type === "Microphone" ? "Input" : "Output";
    const others = devices.filter((d) => d.device_type === kind && d.name !== gone.name);
    setChoices(others);
    // The output the system plays on now is the likely replacement.
    const suggested = others.find((d) => d.name === output?.device_name) ?? others[0];
    setChoice(suggested?.name ?? "");
  };

  useEffect(() => {
    if (!live) {
      lostNow.current = null;
      setLost(null);
      return;
    }
    let stopped = false;
    // The device the recording lost before this page opened (its event went to another page).
    const lostBefore = async (): Promise<Lost | null> => {
      const status = await invoke("get_reconnection_status").catch(() => null);
      const device = status?.disconnected_device;
      return device ? { name: device.name, type: device.device_type === "Microphone" ? "Microphone" : "SystemAudio" } : null;
    };
    const drain = async () => {
      for (;;) {
        const event = await invoke("poll_audio_device_events").catch(() => null);
        if (stopped || event === null) return;
        if (event.type === "DeviceDisconnected") {
          await showLost({ name: event.device_name, type: event.device_type });
        } else if (event.type === "DeviceReconnected") {
          const back = lostNow.current ?? (await lostBefore());
          if (!stopped && back && back.name === event.device_name) await reconnect(event.device_name, event.device_type, false);
        }
      }
    };
    let timer: ReturnType<typeof setInterval> | undefined;
    void lostBefore().then(async (gone) => {
      if (stopped) return;
      if (gone && lostNow.current === null) await showLost(gone);
      if (!stopped) timer = setInterval(() => void drain(), POLL_MS);
    });
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [live]);

  if (lost === null && note === null) return null;
  return (
    <section class="device-watch" aria-label="Recording devices">
      {lost && (
        <div class="notice error" role="alert">
          <span>
            The {what(lost.type)} “{lost.name}” is gone. The recording goes on and picks it up again when it returns.
          </span>
          {choices.length > 0 && (
            <form
              class="device-swap"
              onSubmit={(e) => {
                e.preventDefault();
                if (choice) void reconnect(choice, lost.type, true);
              }}
            >
              <label for="device-swap">Record from</label>
              <select id="device-swap" value={choice} onChange={(e) => setChoice((e.currentTarget as HTMLSelectElement).value)}>
                {choices.map((d) => (
                  <option key={d.name} value={d.name}>{d.name}</option>
                ))}
              </select>
              <button type="submit" disabled={busy || choice === ""}>Use this device</button>
            </form>
          )}
        </div>
      )}
      {note && (
        <p class={"notice " + note.kind} role={note.kind === "error" ? "alert" : "status"}>
          <span>{note.text}</span>
          <button type="button" class="quiet" onClick={() => setNote(null)}>Dismiss</button>
        </p>
      )}
    </section>
  );
}
