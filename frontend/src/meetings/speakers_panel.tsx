// The meeting's speakers: who speaks where along the meeting (one coloured mark per segment),
// renaming a speaker in every segment, and telling the speakers apart from the recording with the
// diarization model, with its stages as it goes. Changed labels are handed to the page.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { DiarizationStage } from "../bridge/speaker_commands";
import "../bridge/speaker_commands";
import type { StoredSegment } from "../bridge/meetings_commands";

const PAGE = 500;
const PALETTE = ["#3b6fd8", "#d8663b", "#2f9e62", "#a54bc9", "#c9a227", "#2aa1b3", "#c8457a", "#6b7a2a"];
const STAGE_TEXT: Record<DiarizationStage, string> = {
  decoding: "Reading the recording\u2026",
  diarizing: "Telling the voices apart\u2026",
  aligning: "Putting names on the transcript\u2026",
};

interface Mark {
  id: string;
  start: number | null;
  end: number | null;
  speaker: string | null;
}

// The same colour for a label wherever it appears.
export function speakerColour(label: string): string {
  let h = 0;
  for (const ch of label) h = (h * 31 + (ch.codePointAt(0) ?? 0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

function clock(seconds: number): string {
  const s = Math.floor(seconds);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

async function readMarks(meetingId: string): Promise<Mark[]> {
  const out: Mark[] = [];
  for (let offset = 0; ; offset += PAGE) {
    const page = await invoke("api_get_meeting_transcripts", { meetingId, limit: PAGE, offset });
    out.push(
      ...page.transcripts.map((s: StoredSegment) => ({
        id: s.id, start: s.audio_start_time ?? null, end: s.audio_end_time ?? null, speaker: s.speaker ?? null,
      })),
    );
    if (!page.has_more || page.transcripts.length === 0) return out;
  }
}

function Rename(props: { label: string; busy: boolean; onRename: (to: string) => void; onCancel: () => void }) {
  const [name, setName] = useState(props.label);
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
        <input type="text" value={name} disabled={props.busy} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <button type="submit" disabled={props.busy || name.trim() === ""}>Save</button>
      <button type="button" disabled={props.busy} onClick={props.onCancel}>Cancel</button>
    </form>
  );
}

export function SpeakersPanel(props: {
  meetingId: string;
  events: EventStream;
  onLabels: (labels: Map<string, string | null>) => void;
}) {
  const { meetingId, events, onLabels } = props;
  const [marks, setMarks] = useState<Mark[] | null>(null);
  const [stage, setStage] = useState<DiarizationStage | null>(null);
  const [running, setRunning] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ error: boolean; text: string } | null>(null);

  // The page may hand a new callback at every render; the latest one is told.
  const told = useRef(onLabels);
  told.current = onLabels;
  const reload = useCallback(
    async (tell: boolean) => {
      const read = await readMarks(meetingId);
      setMarks(read);
      if (tell) told.current(new Map(read.map((m) => [m.id, m.speaker])));
    },
    [meetingId],
  );

  useEffect(() => {
    reload(false).catch((e) => setNotice({ error: true, text: "Could not read the speakers: " + messageOf(e) }));
  }, [reload]);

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
    const counts = new Map<string, number>();
    for (const m of marks ?? []) if (m.speaker) counts.set(m.speaker, (counts.get(m.speaker) ?? 0) + 1);
    return [...counts.entries()];
  }, [marks]);
  const length = useMemo(() => Math.max(1, ...(marks ?? []).map((m) => m.end ?? 0)), [marks]);

  const tellApart = async () => {
    setRunning(true);
    setNotice(null);
    try {
      if (!(await invoke("diarization_is_enabled"))) {
        setNotice({ error: false, text: "Speaker separation is switched off in the settings." });
        return;
      }
      const changed = await invoke("diarization_run_for_meeting", { meetingId });
      await reload(true);
      setNotice({ error: false, text: changed === 1 ? "1 segment got its speaker." : changed + " segments got their speaker." });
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
      setEditing(null);
      await reload(true);
    } catch (e) {
      setNotice({ error: true, text: "Could not rename the speaker: " + messageOf(e) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <section class="card speakers" aria-labelledby="speakers-heading">
      <h2 id="speakers-heading">Speakers</h2>
      {marks === null ? (
        <p class="muted">Reading the speakers\u2026</p>
      ) : speakers.length === 0 ? (
        <p class="muted">No speakers are named yet.</p>
      ) : (
        <ul class="speaker-list" aria-label="Speaker list">
          {speakers.map(([label, count]) => (
            <li key={label} aria-label={"Speaker " + label}>
              <span class="swatch" style={{ background: speakerColour(label) }} aria-hidden="true" />
              <span class="speaker-name">{label}</span>
              <span class="muted">{count === 1 ? "1 segment" : count + " segments"}</span>
              {editing === label ? (
                <Rename label={label} busy={running} onRename={(to) => void rename(label, to)} onCancel={() => setEditing(null)} />
              ) : (
                <button type="button" disabled={running} onClick={() => setEditing(label)} aria-label={"Rename " + label}>
                  Rename
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {marks !== null && marks.length > 0 && (
        <ol class="speaker-timeline" aria-label="Speakers along the meeting">
          {marks
            .filter((m) => m.start !== null && m.end !== null)
            .map((m) => (
              <li
                key={m.id}
                title={clock(m.start!) + " " + (m.speaker ?? "no speaker")}
                aria-label={clock(m.start!) + " " + (m.speaker ?? "no speaker")}
                style={{
                  left: (100 * m.start!) / length + "%",
                  width: Math.max(0.5, (100 * (m.end! - m.start!)) / length) + "%",
                  background: m.speaker ? speakerColour(m.speaker) : "transparent",
                }}
              />
            ))}
        </ol>
      )}
      <p>
        <button type="button" class="primary" disabled={running} onClick={() => void tellApart()}>
          Tell speakers apart
        </button>
      </p>
      <p class="muted" role="status" aria-label="Speaker separation state">
        {running ? (stage ? STAGE_TEXT[stage] : "Starting\u2026") : ""}
      </p>
      {notice && (
        <p class={notice.error ? "inline-error" : "muted"} role={notice.error ? "alert" : "status"} aria-label="Speaker notice">
          {notice.text}
        </p>
      )}
    </section>
  );
}
