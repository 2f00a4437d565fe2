// The header's sign that a recording runs, with its elapsed time: on every page but the recorder a
// link back to it. The recorder's state is read when the event stream connects and again at each
// recording event; in between the elapsed time counts on here, with no request. The dictation
// shortcuts follow it, whatever started the recording.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import { followRecordingForDictation } from "../bridge/dictation_commands";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { EventName } from "../bridge/events";
import { formatElapsed } from "./format";

const TICK_MS = 1000;
const RECORDING_EVENTS: EventName[] = [
  "recording-started",
  "recording-paused",
  "recording-resumed",
  "recording-stopped",
  "recording-stop-complete",
  "recording-error",
];

interface Running {
  paused: boolean;
  seconds: number;
}

export function RecordingIndicator(props: { connection: Connection; onRecorder: boolean; events?: EventStream | undefined }) {
  const { connection, onRecorder, events } = props;
  const [running, setRunning] = useState<Running | null>(null);
  const seen = useRef<boolean | null>(null);

  useEffect(() => {
    if (connection !== "connected" && connection !== "full") return;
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
          // the connection state tells of a lost back end; the next connection reads again
        },
      );
    void ask();
    const offs = events ? RECORDING_EVENTS.map((name) => events.on(name, () => void ask())) : [];
    return () => {
      gone = true;
      offs.forEach((off) => off());
    };
  }, [connection, events]);

  const counting = running !== null && !running.paused;
  useEffect(() => {
    if (!counting) return;
    const timer = setInterval(() => setRunning((r) => (r && !r.paused ? { ...r, seconds: r.seconds + 1 } : r)), TICK_MS);
    return () => clearInterval(timer);
  }, [counting]);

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
  // On the recorder the page's own state line announces a change; this one is not read out each second.
  return onRecorder ? (
    <p class="recording-indicator" aria-label={label}>
      {body}
    </p>
  ) : (
    <a class="recording-indicator" href="/index.html" aria-label={label + ". Back to the recorder"}>
      {body}
    </a>
  );
}
