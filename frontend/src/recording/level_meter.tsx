// The microphone's live level while a recording runs, from the level monitor's "audio-levels"
// events (about ten a second). The bar follows loudness in decibels, so quiet speech still shows.
import { useEffect, useState } from "preact/hooks";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/live_commands";

const FLOOR_DB = -60;

// 0 to 100: the share of the meter an RMS level in [0, 1] fills.
export function meterPercent(rms: number): number {
  if (!(rms > 0)) return 0;
  const db = 20 * Math.log10(rms);
  return Math.round(Math.min(100, Math.max(0, ((db - FLOOR_DB) / -FLOOR_DB) * 100)));
}

export function LevelMeter(props: { events: EventStream; label: string; unavailable: string | null }) {
  const { events, label, unavailable } = props;
  const [level, setLevel] = useState<{ percent: number; active: boolean }>({ percent: 0, active: false });

  useEffect(
    () =>
      events.on("audio-levels", (p) => {
        const first = p.levels[0];
        if (first) setLevel({ percent: meterPercent(first.rms_level), active: first.is_active });
      }),
    [events],
  );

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
      <span class="level-name" id="mic-level-label">
        {label}
      </span>
      <span
        class={"level-track" + (level.active ? " active" : "")}
        role="meter"
        aria-labelledby="mic-level-label"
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
