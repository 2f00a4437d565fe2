// What a meeting's recording lacks, in a quiet line each under the player: stretches whose audio
// became silence because the disk was full, and stretches the live transcript could not write
// (among them what the transcription service had not answered when the recording stopped).
// Nothing is shown when nothing is missing or the list cannot be read. Read again once the
// meeting is transcribed again, which fills what the transcript lacked.
import { useEffect, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { MissingStretch } from "../bridge/meetings_commands";
import { formatElapsed } from "../ui/format";

function span(s: MissingStretch): string {
  return formatElapsed(s.start_seconds) + "\u2013" + formatElapsed(s.start_seconds + s.length_seconds);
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

export function missingText(s: MissingStretch): string {
  if (s.what === "transcript")
    return "No transcript for " + span(s) + (s.reason === "no_answer" ? ": the transcription service did not answer" : "");
  const audio = s.what === "system_audio" ? " has no system audio" : " has no audio";
  return span(s) + audio + (s.reason === "disk_full" ? ": the disk was full" : "");
}

export function MissingStretches({ meetingId, events }: { meetingId: string; events: EventStream }) {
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
    const off = events.on("retranscription-complete", (done) => {
      if (done.meeting_id === meetingId) void read();
    });
    return () => {
      gone = true;
      off();
    };
  }, [meetingId, events]);

  if (stretches.length === 0) return null;
  return (
    <ul class="missing-stretches" aria-label="Missing from this recording">
      {joined(stretches).map((s) => (
        <li key={s.what + s.start_seconds}>{missingText(s)}</li>
      ))}
    </ul>
  );
}
