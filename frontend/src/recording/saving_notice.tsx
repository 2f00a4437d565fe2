// What the recorder says while its audio cannot be written (a full disk): when saving stopped,
// from which moment of the recording audio is not on the disk, when it resumed, and what was lost
// when the recording ended first. Cleared when a new recording starts.
import { useEffect, useState } from "preact/hooks";
import type { EventStream } from "../bridge/event_stream";
import { formatElapsed } from "../ui/format";

interface SavingChange {
  saving: boolean;
  at: number;
  message: string;
  system: boolean;  // the system-audio track, not the recording's audio
}

export function SavingNotice({ events }: { events: EventStream }) {
  const [changes, setChanges] = useState<SavingChange[]>([]);
  const [ended, setEnded] = useState(false);

  useEffect(() => {
    const offs = [
      events.on("recording-saving", (p) =>
        setChanges((list) => [...list, { saving: p.saving, at: p.at_seconds, message: p.message, system: p.track === "system_audio" }]),
      ),
      events.on("recording-started", () => {
        setChanges([]);
        setEnded(false);
      }),
      events.on("recording-stopped", () => setEnded(true)),
    ];
    return () => offs.forEach((off) => off());
  }, [events]);

  if (changes.length === 0) return null;
  const last = (system: boolean) => [...changes].reverse().find((c) => c.system === system);
  const stopped = last(false)?.saving === false;
  const systemStopped = last(true)?.saving === false;
  return (
    <section class={"notice saving-notice " + (stopped || systemStopped ? "error" : "info")} role="status" aria-label="Saving the recording">
      <ul>
        {changes.map((c, i) => (
          <li key={i}>
            {c.system ? (
              c.saving ? (
                <>
                  <strong>System audio saved again</strong> from {formatElapsed(c.at)}.{" "}
                </>
              ) : (
                <>
                  <strong>System audio not saved</strong> from {formatElapsed(c.at)} on.{" "}
                </>
              )
            ) : c.saving ? (
              <>
                <strong>Saving resumed</strong>: the audio up to {formatElapsed(c.at)} is on the disk.{" "}
              </>
            ) : (
              <>
                <strong>Saving stopped</strong>: the audio from {formatElapsed(c.at)} on is not on the disk yet.{" "}
              </>
            )}
            {c.message.replace(/^Saving (the system audio )?(stopped|resumed)[.:]\s*/, "")}
          </li>
        ))}
      </ul>
      {!ended && systemStopped && !stopped && <span>The recording goes on; its system audio is silence until the disk has room.</span>}
      {!ended && stopped && <span>The recording goes on; its audio is held in memory until the disk has room.</span>}
    </section>
  );
}
