// What a meeting's recording lacks, in a quiet line each under the player: stretches whose audio
// became silence because the disk was full, and stretches the live transcript could not write.
// Nothing is shown when nothing is missing or the list cannot be read. Read again once the
// meeting is transcribed again, which fills what the transcript lacked.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { MissingStretch } from "../bridge/meetings_commands";
import { formatElapsed } from "../ui/format";

function span(s: MissingStretch): string {
  return formatElapsed(s.start_seconds) + "\u2013" + formatElapsed(s.start_seconds + s.length_seconds);
}

export function missingText(s: MissingStretch): string {
  if (s.what === "transcript") return "No transcript for " + span(s);
  const audio = s.what === "system_audio" ? " has no system audio" : " has no audio";
  return span(s) + audio + (s.reason === "disk_full" ? ": the disk was full" : "");
}

export function MissingStretches({ meetingId, events }: { meetingId: string; events: EventStream }) {
  const [stretches, setStretches] = useState<MissingStretch[]>([]);

  useEffect(() => {
    let gone = false;
    const read = () =>
      invoke("get_meeting_missing_stretches", { meetingId }).then(
        (list) => !gone && setStretches(list),
        () => !gone && setStretches([]),
      );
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
      {stretches.map((s) => (
        <li key={s.what + s.start_seconds}>{missingText(s)}</li>
      ))}
    </ul>
  );
}
