// The meeting's speakers: who speaks where along the meeting (one coloured bar per stretch of one
// voice), renaming a speaker in every segment, telling the speakers apart from the recording with
// the speaker model (with its stages as it goes, or why it cannot run now and where to change
// that), and the source check, which corrects "You" and "Remote" from the recording's two tracks.
// The page reads the transcript again after each change.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { DiarizationStage } from "../bridge/speaker_commands";
import "../bridge/diarization_commands";
import "../bridge/link_import_commands";
import { formatElapsed } from "../ui/format";
import { formatLength } from "./format";
import type { TranscriptLine } from "./virtual_transcript";

const PALETTE = ["#3b6fd8", "#d8663b", "#2f9e62", "#a54bc9", "#c9a227", "#2aa1b3", "#c8457a", "#6b7a2a"];
const STAGE_TEXT: Record<DiarizationStage, string> = {
  decoding: "Reading the recording\u2026",
  diarizing: "Telling the voices apart\u2026",
  aligning: "Putting names on the transcript\u2026",
};
export const SPEAKER_SETTINGS = "/settings.html#diarization-heading";

// The same colour for a label wherever it appears.
export function speakerColour(label: string): string {
  let h = 0;
  for (const ch of label) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return PALETTE[h % PALETTE.length] ?? "#3b6fd8";
}

interface Stretch {
  start: number;
  end: number;
  speaker: string | null;
}

// More bars than this are thinner than a pixel and too many to list: the meeting is then cut into
// this many equal slices, each given to the speaker who talks most in it.
const MOST_STRETCHES = 240;

function joined(parts: Stretch[]): Stretch[] {
  const out: Stretch[] = [];
  for (const p of parts) {
    const last = out[out.length - 1];
    if (last && last.speaker === p.speaker) last.end = Math.max(last.end, p.end);
    else out.push({ ...p });
  }
  return out;
}

// Neighbouring timed segments of one speaker become one stretch.
export function stretchesOf(lines: TranscriptLine[]): Stretch[] {
  const timed: Stretch[] = [];
  for (const l of lines) if (l.start !== null && l.end !== null) timed.push({ start: l.start, end: l.end, speaker: l.speaker });
  const stretches = joined(timed);
  if (stretches.length <= MOST_STRETCHES) return stretches;
  const length = Math.max(...timed.map((t) => t.end));
  const slice = length / MOST_STRETCHES;
  const talk = Array.from({ length: MOST_STRETCHES }, () => new Map<string | null, number>());
  for (const t of timed) {
    const at = Math.min(MOST_STRETCHES - 1, Math.floor(t.start / slice));
    const tally = talk[at];
    if (tally) tally.set(t.speaker, (tally.get(t.speaker) ?? 0) + (t.end - t.start));
  }
  const slices: Stretch[] = [];
  talk.forEach((tally, i) => {
    let best: string | null | undefined;
    let most = -1;
    for (const [speaker, seconds] of tally) if (seconds > most) [best, most] = [speaker, seconds];
    if (best !== undefined) slices.push({ start: i * slice, end: (i + 1) * slice, speaker: best });
  });
  return joined(slices);
}

// Why telling the speakers apart cannot run now, with where to change it; null when it can.
type Blocked = { text: string; link: string | null } | null;

async function whyBlocked(hasRecording: boolean): Promise<Blocked> {
  if (!hasRecording) return { text: "This meeting has no recording, so its voices cannot be told apart.", link: null };
  if (!(await invoke("diarization_is_enabled"))) {
    return { text: "Telling speakers apart is switched off in the settings.", link: "Switch it on in the speaker settings" };
  }
  const models = await invoke("diarization_get_models");
  if (!models.some((m) => m.status.kind === "available")) {
    return { text: "No speaker model is on this computer yet.", link: "Download one in the speaker settings" };
  }
  return null;
}

function Rename(props: { label: string; busy: boolean; onRename: (to: string) => void; onCancel: () => void }) {
  const [name, setName] = useState(props.label);
  // Opened by its button, which is gone: the field takes the focus, its name ready to replace.
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  return (
    <form
      class="speaker-rename"
      aria-label={"Rename " + props.label}
      onSubmit={(e) => {
        e.preventDefault();
        props.onRename(name);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") props.onCancel();
      }}
    >
      <label>
        New name
        <input ref={field} type="text" value={name} disabled={props.busy} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <button type="submit" disabled={props.busy || name.trim() === ""}>Save</button>
      <button type="button" disabled={props.busy} onClick={props.onCancel}>Cancel</button>
    </form>
  );
}

export function SpeakersPanel(props: {
  meetingId: string;
  events: EventStream;
  lines: TranscriptLine[] | null;  // null until the whole transcript is read
  hasRecording: boolean | null;    // null while the recording is looked for
  onChanged: () => Promise<void>;
}) {
  const { meetingId, events, lines, hasRecording, onChanged } = props;
  const [stage, setStage] = useState<DiarizationStage | null>(null);
  const [running, setRunning] = useState(false);
  const [checking, setChecking] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ error: boolean; text: string } | null>(null);
  const [check, setCheck] = useState<{ error: boolean; text: string } | null>(null);
  const [blocked, setBlocked] = useState<Blocked | undefined>(undefined);

  // Asked again whenever the page is shown anew, as after a visit to the settings.
  const ask = useCallback(() => {
    if (hasRecording === null) return;
    whyBlocked(hasRecording).then(setBlocked, (e) =>
      setBlocked({ text: "Could not learn whether speakers can be told apart: " + messageOf(e), link: null }),
    );
  }, [hasRecording]);

  useEffect(() => {
    ask();
    const again = () => {
      if (document.visibilityState === "visible") ask();
    };
    addEventListener("pageshow", again);
    addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      removeEventListener("pageshow", again);
      removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [ask]);

  useEffect(() => {
    const offs = [
      events.on("diarization-progress", (p) => {
        if (p.meetingId === meetingId) setStage(p.stage);
      }),
      events.on("diarization-failed", (p) => {
        if (p.meetingId === meetingId) setStage(null);
      }),
      events.on("diarization-complete", (p) => {
        if (p.meetingId === meetingId) setStage(null);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [events, meetingId]);

  const speakers = useMemo(() => {
    const found = new Map<string, { count: number; seconds: number }>();
    for (const l of lines ?? []) {
      if (!l.speaker) continue;
      const s = found.get(l.speaker) ?? { count: 0, seconds: 0 };
      s.count++;
      if (l.start !== null && l.end !== null) s.seconds += Math.max(0, l.end - l.start);
      found.set(l.speaker, s);
    }
    return [...found.entries()];
  }, [lines]);
  const stretches = useMemo(() => stretchesOf(lines ?? []), [lines]);
  const length = useMemo(() => Math.max(1, ...stretches.map((s) => s.end)), [stretches]);

  const tellApart = async () => {
    setRunning(true);
    setNotice(null);
    try {
      const changed = await invoke("diarization_run_for_meeting", { meetingId });
      await onChanged();
      setNotice({ error: false, text: changed === 1 ? "1 line got its speaker." : changed + " lines got their speaker." });
    } catch (e) {
      setNotice({ error: true, text: "Could not tell the speakers apart: " + messageOf(e) });
    } finally {
      setRunning(false);
      setStage(null);
    }
  };

  const rename = async (from: string, to: string) => {
    setRunning(true);
    setNotice(null);
    try {
      await invoke("api_rename_meeting_speaker", { meetingId, oldLabel: from, newLabel: to });
      await onChanged();
      setEditing(null);
    } catch (e) {
      setNotice({ error: true, text: "Could not rename the speaker: " + messageOf(e) });
    } finally {
      setRunning(false);
    }
  };

  const sourceCheck = async () => {
    setChecking(true);
    setCheck(null);
    try {
      const changed = await invoke("source_check_meeting", { meetingId });
      if (changed > 0) await onChanged();
      setCheck({
        error: false,
        text: changed === 0
          ? "Every speaker label agrees with the recording."
          : "Corrected " + changed + (changed === 1 ? " speaker label." : " speaker labels."),
      });
    } catch (e) {
      setCheck({ error: true, text: "The source check failed: " + messageOf(e) });
    } finally {
      setChecking(false);
    }
  };

  const cannot = blocked === undefined || blocked !== null;
  return (
    <div class="speakers">
      {lines === null ? (
        <p class="muted">Reading the speakers{"\u2026"}</p>
      ) : speakers.length === 0 ? (
        <p class="muted">No speakers are named yet.</p>
      ) : (
        <ul class="speaker-list" aria-label="Speaker list">
          {speakers.map(([label, { count, seconds }]) => (
            <li key={label} aria-label={"Speaker " + label}>
              <span class="swatch" style={{ background: speakerColour(label) }} aria-hidden="true" />
              <span class="speaker-name">{label}</span>
              <span class="muted">{count === 1 ? "1 line" : count + " lines"}</span>
              {formatLength(seconds) && <span class="muted">{formatLength(seconds)}</span>}
              {editing === label ? (
                <Rename label={label} busy={running} onRename={(to) => void rename(label, to)} onCancel={() => setEditing(null)} />
              ) : (
                <button type="button" class="quiet" disabled={running} onClick={() => setEditing(label)} aria-label={"Rename " + label}>
                  Rename
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {stretches.length > 0 && (
        <ol class="speaker-timeline" aria-label="Speakers along the meeting">
          {stretches.map((s, i) => {
            const words = formatElapsed(s.start) + " to " + formatElapsed(s.end) + " " + (s.speaker ?? "no speaker");
            return (
              <li
                key={i}
                title={words}
                aria-label={words}
                style={{
                  left: (100 * s.start) / length + "%",
                  width: Math.max(0.5, (100 * (s.end - s.start)) / length) + "%",
                  background: s.speaker ? speakerColour(s.speaker) : "transparent",
                }}
              />
            );
          })}
        </ol>
      )}
      <div class="tool-row">
        <button
          type="button"
          class={cannot ? undefined : "primary"}
          disabled={running || cannot}
          aria-describedby={blocked ? "speakers-blocked" : undefined}
          onClick={() => void tellApart()}
        >
          Tell speakers apart
        </button>
        <p class="muted" role="status" aria-label="Speaker separation state">
          {running ? (stage ? STAGE_TEXT[stage] : "Starting\u2026") : ""}
        </p>
      </div>
      {blocked && (
        <p class="why-off" id="speakers-blocked">
          {blocked.text} {blocked.link && <a href={SPEAKER_SETTINGS}>{blocked.link}</a>}
        </p>
      )}
      {notice && (
        <p class={notice.error ? "inline-error" : "muted"} role={notice.error ? "alert" : "status"} aria-label="Speaker notice">
          {notice.text}
        </p>
      )}
      <div class="tool-row">
        <button type="button" disabled={checking || hasRecording !== true} onClick={() => void sourceCheck()}>
          Check speaker sources
        </button>
        <p class="muted">Corrects "You" and "Remote" from the recording's microphone and system tracks.</p>
      </div>
      <p class={check?.error ? "inline-error" : "muted"} role="status" aria-label="Source check">
        {checking ? "Comparing the recording's tracks\u2026" : (check?.text ?? "")}
      </p>
    </div>
  );
}
