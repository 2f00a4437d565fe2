// A live level while a recording runs: the microphone's from the level monitor's "audio-levels"
// events, the system audio's from "system-audio-levels" (about ten a second each). The bar follows
// loudness in decibels, so quiet speech still shows.
import { useEffect, useState } from "preact/hooks";
import type { EventStream } from "../bridge/event_stream";
import type { AudioLevel } from "../bridge/live_commands";

const FLOOR_DB = -60;

// 0 to 100: the share of the meter an RMS level in [0, 1] fills.
export function meterPercent(rms: number): number {
  if (!(rms > 0)) return 0;
  const db = 20 * Math.log10(rms);
  return Math.round(Math.min(100, Math.max(0, ((db - FLOOR_DB) / -FLOOR_DB) * 100)));
}

export function LevelMeter(props: {
  events: EventStream;
  source: "audio-levels" | "system-audio-levels";
  label: string;
  unavailable: string | null;
}) {
  const { events, source, label, unavailable } = props;
  const labelId = source === "audio-levels" ? "mic-level-label" : "system-level-label";
  const [level, setLevel] = useState<{ percent: number; active: boolean }>({ percent: 0, active: false });

  useEffect(() => {
    const heard = (p: { levels: AudioLevel[] }) => {
      const first = p.levels[0];
      if (first) setLevel({ percent: meterPercent(first.rms_level), active: first.is_active });
    };
    return source === "audio-levels" ? events.on("audio-levels", heard) : events.on("system-audio-levels", heard);
  }, [events, source]);

  if (unavailable !== null) {
    return (
      <span class="level-meter off" title={unavailable}>
        <span class="level-name">{label}</span>
        <span class="muted">no level</span>
      </span>
    );
  }
  return (
    <span class="level-meter">
      <span class="level-name" id={labelId}>
        {label}
      </span>
      <span
        class={"level-track" + (level.active ? " active" : "")}
        role="meter"
        aria-labelledby={labelId}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={level.percent}
        aria-valuetext={level.active ? "sound, " + level.percent + "%" : "silent"}
      >
        <span class="level-fill" style={{ width: level.percent + "%" }} />
      </span>
    </span>
  );
}
