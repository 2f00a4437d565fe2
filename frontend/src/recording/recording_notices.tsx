// What the recorder says about the recording beside its controls: the speech model being
// prepared, the stages of a stop, and why a recording ended by itself. Each in plain words with
// what to do. Stretches that could not be transcribed are said in the live transcript itself.
import { useEffect, useState } from "preact/hooks";
import type { EventStream } from "../bridge/event_stream";
import type { AutoStopped, ShutdownProgress } from "../bridge/recording_events";
import { NoticeBar, type Notice } from "../ui/notice";

const STAGE_WORDS: Record<string, string> = {
  stopping_audio: "Stopping the audio…",
  processing_transcripts: "Finishing the transcript…",
  unloading_model: "Releasing the speech model…",
  finalizing: "Saving the audio…",
};

const MODEL_WORDS: Record<string, string> = {
  checking: "Checking the speech model…",
  switching: "Switching the speech model…",
  loading: "Loading the speech model. The first recording after a start takes a moment…",
};

export function autoStopWords(stopped: AutoStopped): string {
  const minutes = (s: number) => (s % 60 === 0 && s >= 60 ? (s / 60 === 1 ? "a minute" : s / 60 + " minutes") : s + " seconds");
  switch (stopped.reason) {
    case "silence":
      return "The recording ended by itself after " + minutes(stopped.silence_seconds) + " without any sound. It is saved as a meeting.";
    case "silence_after_scheduled_end":
      return "The recording ended by itself: the meeting's scheduled end had passed and there was no sound for " + minutes(stopped.silence_seconds) + ". It is saved as a meeting.";
    case "meeting_app_closed":
      return "The recording ended by itself because the meeting app closed. It is saved as a meeting.";
    default:
      return "The recording ended by itself. It is saved as a meeting.";
  }
}

// `stopping`: the page has asked for the stop (or seen one begin), so stage lines show. `active`:
// a recording is starting or under way; the speech model is prepared only then, so its notice
// ends with a start that failed.
export function RecordingNotices({ events, stopping, active }: { events: EventStream; stopping: boolean; active: boolean }) {
  const [model, setModel] = useState<string | null>(null);
  const [stage, setStage] = useState<ShutdownProgress | null>(null);
  const [lines, setLines] = useState<{ done: number; queued: number } | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    const offs = [
      events.on("model-loading-status", (s) => setModel(s.stage === "ready" ? null : MODEL_WORDS[s.stage] ?? s.message)),
      // A failed check or load is told by the page; the model is no longer being readied.
      events.on("transcription-error", () => setModel(null)),
      events.on("recording-started", () => {
        setStage(null);
        setLines(null);
      }),
      events.on("recording-shutdown-progress", (p) => setStage(p.stage === "complete" ? null : p)),
      events.on("recording-stopped", () => setStage(null)),
      events.on("transcription-progress", (p) => setLines({ done: p.chunks_completed, queued: p.chunks_queued })),
      events.on("transcription-unavailable", (p) => {
        setModel(null);
        setNotice({
          kind: "error",
          text: "The audio is being recorded, but no lines are being transcribed: " + p.error +
            " After you stop, use Transcribe again on the meeting page.",
        });
      }),
      events.on("transcript-chunk-loss-detected", (p) =>
        setNotice({
          kind: "error",
          text: p.chunks_lost + (p.chunks_lost === 1 ? " stretch" : " stretches") +
            " of speech may be missing from the transcript. The audio is kept: use Transcribe again on the meeting page to fill the gaps.",
        }),
      ),
      events.on("recording-auto-stopped", (p) => setNotice({ kind: "info", text: autoStopWords(p) })),
    ];
    return () => offs.forEach((off) => off());
  }, [events]);
  useEffect(() => {
    if (!active) setModel(null);
  }, [active]);
  const modelText = active ? model : null;

  const stageText = stage ? STAGE_WORDS[stage.stage] ?? stage.message : stopping ? "Stopping the recording…" : null;
  const waitingLines = stage?.stage === "processing_transcripts" && lines !== null && lines.queued > lines.done
    ? " " + (lines.queued - lines.done) + " of " + lines.queued + " lines still to go."
    : "";
  return (
    <>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Recording notices" />
      {(modelText !== null || stageText !== null) && (
        <div class="recording-progress" role="status" aria-label="Recording progress">
          {stageText !== null ? (
            <>
              <span>{stageText + waitingLines}</span>
              <progress max={100} value={stage?.progress ?? 10} aria-label="Stop progress" />
            </>
          ) : (
            <span>{modelText}</span>
          )}
        </div>
      )}
    </>
  );
}
