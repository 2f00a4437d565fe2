// The live transcript: one line per segment, in the order the segments arrive. Lines are keyed
// and memoised, so a new line is appended without touching the ones already shown. The pane
// follows the newest line until the person scrolls up; "Back to live" follows it again. Each line
// shows where in the recording it was said (0:02), as the meeting page does. Stretches that could
// not be transcribed are said at the top of the pane, as a problem.
import { memo } from "preact/compat";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { MeetingSegment, TranscriptSegment } from "../bridge/commands";
import type { TranscriptUpdate, WordTiming } from "../bridge/events";
import { formatElapsed } from "../ui/format";
import { plainWords, Problem, redactSecrets } from "../ui/problem";

export interface TranscriptLine {
  sequence: number;
  source: string;  // who spoke ("You", "Remote") when known, else the capture's label
  time: string;
  text: string;
  partial: boolean;
  start: number | null;
  end: number | null;
  duration: number | null;
  speaker: string | null;
  words: WordTiming[];
}

export function lineOfUpdate(u: TranscriptUpdate): TranscriptLine {
  return {
    sequence: u.sequence_id, source: u.speaker ?? u.source, time: u.timestamp, text: u.text, partial: u.is_partial,
    start: u.audio_start_time, end: u.audio_end_time, duration: u.duration, speaker: u.speaker, words: u.words ?? [],
  };
}

export function lineOfSegment(s: TranscriptSegment): TranscriptLine {
  return {
    sequence: s.sequence_id, source: s.speaker ?? "Audio", time: s.display_time, text: s.text, partial: false,
    start: s.audio_start_time, end: s.audio_end_time, duration: s.duration, speaker: s.speaker, words: [],
  };
}

// The finished lines as the meeting's stored segments.
export function meetingSegments(lines: TranscriptLine[]): MeetingSegment[] {
  return lines
    .filter((l) => !l.partial && l.text.trim() !== "")
    .map((l) => ({
      id: "seg_" + l.sequence, text: l.text, timestamp: l.time, audio_start_time: l.start, audio_end_time: l.end,
      duration: l.duration, speaker: l.speaker, word_timings: l.words.length > 0 ? JSON.stringify(l.words) : null,
    }));
}

// The lines with `incoming` merged in: a known sequence replaces its line, a new one is placed
// by sequence (normally at the end).
export function mergeLines(lines: TranscriptLine[], incoming: TranscriptLine[]): TranscriptLine[] {
  if (incoming.length === 0) return lines;
  const out = lines.slice();
  for (const line of incoming) {
    const at = out.findIndex((l) => l.sequence === line.sequence);
    if (at >= 0) {
      const old = out[at];
      if (old && (old.text !== line.text || old.partial !== line.partial)) out[at] = line;
      continue;
    }
    let i = out.length;
    while (i > 0 && (out[i - 1]?.sequence ?? 0) > line.sequence) i--;
    out.splice(i, 0, line);
  }
  return out;
}

const Line = memo(function Line({ line }: { line: TranscriptLine }) {
  return (
    <li class={line.partial ? "line partial" : "line"}>
      <span class="source">{line.source}</span>
      <span class="stamp">{line.start !== null ? formatElapsed(line.start) : line.time}</span>
      <span class="text">{line.text}</span>
    </li>
  );
});

// How near the end, in pixels, still counts as reading the newest line.
const AT_END_PX = 24;

// The stretches of this recording that could not be transcribed: how many, and the last one's text.
export interface LostStretches {
  count: number;
  raw: string;
}

function LostProblem({ lost, none }: { lost: LostStretches; none: boolean }) {
  const lead = none ? "No lines are being transcribed:"
    : lost.count === 1 ? "A stretch of speech could not be transcribed:"
    : lost.count + " stretches of speech could not be transcribed:";
  const plain = (plainWords(lost.raw) ?? redactSecrets(lost.raw)) +
    " The recording goes on, and its audio is kept: use Transcribe again on the meeting page once the service works.";
  return <Problem lead={lead} raw={lost.raw} plain={plain} label="Transcription problem" class="live-problem" />;
}

// `lost`: the stretches that failed so far, said in the pane from the first one.
export function Transcript({ lines, recording, lost = null }: { lines: TranscriptLine[]; recording: boolean; lost?: LostStretches | null }) {
  const pane = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const followingNow = useRef(true);
  const follow = (on: boolean) => {
    followingNow.current = on;
    setFollowing(on);
  };

  const toEnd = () => {
    const p = pane.current;
    if (p) p.scrollTop = p.scrollHeight;
  };

  useLayoutEffect(() => {
    if (followingNow.current) toEnd();
  }, [lines]);

  const onScroll = () => {
    const p = pane.current;
    if (!p) return;
    const atEnd = p.scrollHeight - p.scrollTop - p.clientHeight <= AT_END_PX;
    if (atEnd !== followingNow.current) follow(atEnd);
  };

  return (
    <section class="card transcript" aria-labelledby="transcript-heading">
      <h2 id="transcript-heading">Live transcript</h2>
      <div class="transcript-pane-live" ref={pane} onScroll={onScroll}>
        {lost !== null && <LostProblem lost={lost} none={lines.length === 0} />}
        {lines.length === 0 && lost === null && (
          <p class="muted">{recording ? "Listening… lines appear here as they are transcribed." : "No transcript yet."}</p>
        )}
        <ol class="lines" aria-label="Live transcript" aria-live="polite" aria-relevant="additions">
          {lines.map((line) => (
            <Line key={line.sequence} line={line} />
          ))}
        </ol>
      </div>
      {!following && lines.length > 0 && (
        <button
          type="button"
          class="primary back-to-live"
          onClick={() => {
            follow(true);
            toEnd();
          }}
        >
          Back to live
        </button>
      )}
    </section>
  );
}
