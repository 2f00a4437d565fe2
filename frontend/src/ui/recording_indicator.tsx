// The header's sign that a recording runs, with its elapsed time: on every page but the recorder a
// link back to it. The recorder's state is asked for every second while the back end is reachable;
// the dictation shortcuts follow it, whatever started the recording.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import { followRecordingForDictation } from "../bridge/dictation_commands";
import type { Connection } from "../bridge/event_stream";
import { formatElapsed } from "./format";

const POLL_MS = 1000;

interface Running {
  paused: boolean;
  seconds: number;
}

export function RecordingIndicator({ connection, onRecorder }: { connection: Connection; onRecorder: boolean }) {
  const [running, setRunning] = useState<Running | null>(null);
  const seen = useRef<boolean | null>(null);

  useEffect(() => {
    if (connection !== "connected") return;
    let gone = false;
    const ask = () =>
      invoke("get_recording_state").then(
        (s) => {
          if (gone) return;
          followRecordingForDictation(seen.current, s.is_recording);
          seen.current = s.is_recording;
          setRunning(s.is_recording ? { paused: s.is_paused, seconds: s.active_duration ?? s.recording_duration ?? 0 } : null);
        },
        () => {
          // the connection state tells of a lost back end; the next tick asks again
        },
      );
    void ask();
    const timer = setInterval(() => void ask(), POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [connection]);

  if (running === null) return null;
  const words = running.paused ? "Paused" : "Recording";
  const body = (
    <>
      <span class={"dot " + (running.paused ? "paused" : "recording")} aria-hidden="true" />
      <span>{words}</span>
      <span class="elapsed">{formatElapsed(running.seconds)}</span>
    </>
  );
  const label = words + ", " + formatElapsed(running.seconds);
  return onRecorder ? (
    <p class="recording-indicator" role="status" aria-label={label}>
      {body}
    </p>
  ) : (
    <a class="recording-indicator" href="/index.html" aria-label={label + ". Back to the recorder"}>
      {body}
    </a>
  );
}
