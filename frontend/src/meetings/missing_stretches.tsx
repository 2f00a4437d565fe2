// What a meeting's recording lacks, in a quiet line each under the player: stretches whose audio
// became silence because the disk was full, and stretches the live transcript could not write,
// each with its reason. Stretches a transcription service still has after the stop are said as
// being transcribed, and the lines come as it answers. Nothing is shown when nothing is missing
// or the list cannot be read. Read again once the meeting is transcribed again, which fills what
// the transcript lacked, and whenever the service settles a stretch.
import { useEffect, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { MissingStretch } from "../bridge/meetings_commands";
import { formatElapsed } from "../ui/format";

function span(from: number, to: number): string {
  return formatElapsed(from) + "\u2013" + formatElapsed(to);
}

// Transcript stretches of one reason that only a few seconds of silence keep apart read as one
// line: a service that stopped answering leaves every spoken stretch after it without text.
const JOIN_GAP_SECONDS = 5;

function joined(list: MissingStretch[]): MissingStretch[] {
  const out: MissingStretch[] = [];
  for (const s of list) {
    const last = out.at(-1);
    const lastEnd = last ? last.start_seconds + last.length_seconds : 0;
    if (last && last.what === "transcript" && s.what === "transcript" && last.reason === s.reason &&
        s.start_seconds - lastEnd < JOIN_GAP_SECONDS) {
      out[out.length - 1] = { ...last, length_seconds: Math.max(lastEnd, s.start_seconds + s.length_seconds) - last.start_seconds };
    } else {
      out.push(s);
    }
  }
  return out;
}

export const OUTSTANDING = "outstanding";

// Why the transcript lacks a stretch, as the recording's folder names it.
const TRANSCRIPT_REASONS: Record<string, string> = {
  no_answer: "the transcription service did not answer",
  stalled: "the transcription service stopped answering",
  timed_out: "the transcription service did not answer in time",
  unreachable: "the transcription service could not be reached",
  connection_lost: "the connection to the transcription service broke off",
  key_refused: "the transcription service refused the key",
  not_found: "the transcription service was not found at its address",
  busy: "the transcription service was limiting requests",
  server_error: "the transcription service had a problem of its own",
  refused: "the transcription service turned the audio down",
  unreadable: "the transcription service's answer could not be read",
  closed: "the program was closed before the service answered",
  held: "the service answered, and the line is kept until the disk has room to save it",
  unkept: "the service answered, but the disk had no room for the line before the program ended",
  disk_full: "the disk was full, and the program ended before its lines were saved",
  engine_failed: "the speech engine failed on it",
  model_not_loaded: "the speech model was not loaded",
  unsupported_language: "the transcription service does not take this language",
};

export function missingText(s: MissingStretch): string {
  if (s.what === "metadata") return "What this recording lacks is not known: " + (s.reason ?? "its metadata.json cannot be read");
  const where = span(s.start_seconds, s.start_seconds + s.length_seconds);
  if (s.what === "transcript") {
    const why = s.reason === undefined ? undefined : TRANSCRIPT_REASONS[s.reason];
    return "No transcript for " + where + (why ? ": " + why : "");
  }
  const audio = s.what === "system_audio" ? " has no system audio" : " has no audio";
  return where + audio + (s.reason === "disk_full" ? ": the disk was full" : "");
}

// "Transcribing the last 0:40–0:46…" over every stretch still with the service.
export function outstandingText(list: MissingStretch[]): string {
  const from = Math.min(...list.map((s) => s.start_seconds));
  const to = Math.max(...list.map((s) => s.start_seconds + s.length_seconds));
  return "Transcribing the last " + span(from, to) + "\u2026";
}

export function MissingStretches({ meetingId, events, onOutstanding }: {
  meetingId: string;
  events: EventStream;
  onOutstanding?: (outstanding: boolean) => void;
}) {
  const [stretches, setStretches] = useState<MissingStretch[]>([]);
  const [asked, setAsked] = useState(false);
  useFirstRead(asked);

  useEffect(() => {
    let gone = false;
    const read = () =>
      invoke("get_meeting_missing_stretches", { meetingId }).then(
        (list) => !gone && setStretches(list),
        () => !gone && setStretches([]),
      ).finally(() => !gone && setAsked(true));
    void read();
    const offAgain = events.on("retranscription-complete", (done) => {
      if (done.meeting_id === meetingId) void read();
    });
    const offLate = events.on("late-transcript", (late) => {
      if (late.meeting_id === meetingId) void read();
    });
    // A page that comes back after a break in the event stream may have missed the service's answers.
    const offConnection = events.onConnection((state) => {
      if (state === "connected" || state === "full") void read();
    });
    return () => {
      gone = true;
      offAgain();
      offLate();
      offConnection();
    };
  }, [meetingId, events]);

  const pending = stretches.filter((s) => s.what === "transcript" && s.reason === OUTSTANDING);
  const missing = stretches.filter((s) => !(s.what === "transcript" && s.reason === OUTSTANDING));
  useEffect(() => onOutstanding?.(pending.length > 0), [pending.length > 0, onOutstanding]);

  if (stretches.length === 0) return null;
  return (
    <>
      {pending.length > 0 && (
        <p class="late-transcript" role="status" aria-label="Transcription under way">
          {outstandingText(pending)}
        </p>
      )}
      {missing.length > 0 && (
        <ul class="missing-stretches" aria-label="Missing from this recording">
          {joined(missing).map((s) => (
            <li key={s.what + s.start_seconds}>{missingText(s)}</li>
          ))}
        </ul>
      )}
    </>
  );
}
