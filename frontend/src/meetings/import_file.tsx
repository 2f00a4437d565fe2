// "Import a file": the user picks an audio or video file in the desktop's chooser or types its path
// ("~/…" and pasted "file://" links work too), sees its length and format, and imports it as a new
// meeting with the configured transcription engine, following its progress and able to cancel it.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { AudioFileInfo, ImportProgress } from "../bridge/import_commands";
import "../bridge/transcription_settings_commands";
import { detailsHref } from "./meeting_list";
import { formatLength, TITLE_MAX } from "./format";
import { Problem } from "../ui/problem";
import { importWords } from "./import_words";

type Outcome =
  | { kind: "done"; meetingId: string; title: string; segments: number }
  | { kind: "error"; text: string }
  // Ended while the page had no live updates: only the list tells what it made.
  | { kind: "ended" };

function sizeText(bytes: number): string {
  if (bytes < 1024 * 1024) return Math.max(1, Math.round(bytes / 1024)) + " KB";
  if (bytes < 1024 * 1024 * 1024) return (bytes / (1024 * 1024)).toFixed(1) + " MB";
  return (bytes / (1024 * 1024 * 1024)).toFixed(2) + " GB";
}

const STAGES: Record<string, string> = {
  copying: "Copying",
  decoding: "Decoding",
  resampling: "Converting",
  vad: "Finding speech",
  transcribing: "Transcribing",
  saving: "Saving",
  complete: "Done",
  downloading: "Downloading",
};

// The chooser command's answer when the program has no window to open a chooser over.
export const NO_FILE_CHOOSER = "No file chooser can open without the program's window: type or paste the file's path";
const NO_CHOOSER_KEY = "vl-no-file-chooser";

// `onUnderWay`: told when an import started before the page opened is still running.
export function ImportFile({ events, onImported, onUnderWay }: { events: EventStream; onImported: () => void; onUnderWay?: () => void }) {
  const [path, setPath] = useState("");
  const [file, setFile] = useState<AudioFileInfo | null>(null);
  const [title, setTitle] = useState("");
  // The page has no event stream and asks instead.
  const [asking, setAsking] = useState(events.state === "full");
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [chooser, setChooser] = useState(() => sessionStorage.getItem(NO_CHOOSER_KEY) === null);
  const [choosing, setChoosing] = useState(false);
  const [chooserNote, setChooserNote] = useState<string | null>(null);
  const pathField = useRef<HTMLInputElement>(null);

  // Whether the import under way is this section's: one started here, or one found running when the
  // page opened. A link's import tells its own section.
  const owned = useRef(false);

  useEffect(() => {
    const offs = [
      events.on("import-progress", (p) => {
        if (!owned.current) {
          // Another import began (a link's): what went wrong with an earlier one here is old news.
          setCheckError(null);
          setOutcome((o) => (o?.kind === "error" ? null : o));
          return;
        }
        setRunning(true);
        setProgress(p);
      }),
      events.on("import-warning", (w) => {
        if (!owned.current) return;
        const text = w.details ? w.warning + ". " + w.details : w.warning;
        setWarning((shown) => (shown ? shown + " " + text : text));
      }),
      events.on("import-complete", (done) => {
        if (!owned.current) return;
        owned.current = false;
        setRunning(false);
        setCancelling(false);
        setOutcome({ kind: "done", meetingId: done.meeting_id, title: done.title, segments: done.segments_count });
        setFile(null);
        setPath("");
        onImported();
      }),
      events.on("import-error", (e) => {
        if (!owned.current) return;
        owned.current = false;
        setRunning(false);
        setCancelling(false);
        setOutcome({ kind: "error", text: e.error });
      }),
    ];
    // Without live updates (no event stream left) the page asks whether its import still runs.
    offs.push(events.onConnection((state) => setAsking(state === "full")));
    offs.push(events.onConnected((again) => {
      if (!again || !owned.current || events.state !== "full") return;
      invoke("is_import_in_progress_command").then((busy) => {
        if (busy || !owned.current) return;
        owned.current = false;
        setRunning(false);
        setCancelling(false);
        setOutcome({ kind: "ended" });
        setFile(null);
        setPath("");
        onImported();
      }, () => undefined);
    }));
    // An import started before the page was opened still shows, and can be cancelled.
    invoke("is_import_in_progress_command").then(
      (busy) => {
        if (!busy) return;
        owned.current = true;
        setRunning(true);
        onUnderWay?.();
      },
      () => undefined,
    );
    return () => offs.forEach((off) => off());
  }, [events, onImported]);

  const check = async () => {
    const chosen = path.trim();
    if (chosen === "") {
      setCheckError("Enter the path of an audio or video file.");
      return;
    }
    setChecking(true);
    setCheckError(null);
    setFile(null);
    setOutcome(null);
    try {
      const info = await invoke("validate_audio_file_command", { path: chosen });
      setFile(info);
      setTitle(info.filename);
    } catch (error) {
      setCheckError(messageOf(error));
    } finally {
      setChecking(false);
    }
  };

  const chooseFile = async () => {
    setChoosing(true);
    setCheckError(null);
    setOutcome(null);
    try {
      const info = await invoke("select_and_validate_audio_command");
      if (info) {
        setOutcome(null);
        setFile(info);
        setTitle(info.filename);
        setPath(info.path);
      }
    } catch (error) {
      const text = messageOf(error);
      if (text === NO_FILE_CHOOSER) {
        // A browser beside the program: the path field is the way.
        sessionStorage.setItem(NO_CHOOSER_KEY, "1");
        setChooser(false);
        setChooserNote("No file chooser can open here. Type or paste the file's path instead.");
        pathField.current?.focus();
      } else {
        setCheckError(text);
      }
    } finally {
      setChoosing(false);
    }
  };

  const start = async () => {
    if (!file) return;
    setOutcome(null);
    setCheckError(null);
    setWarning(null);
    setProgress(null);
    try {
      const config = await invoke("api_get_transcript_config").catch(() => null);
      const provider = config?.provider ?? null;
      const model = provider === "customEndpoint" || !config?.model ? null : config.model;
      owned.current = true;
      await invoke("start_import_audio_command", {
        sourcePath: file.path,
        title: title.trim() || file.filename,
        language: null,
        model,
        provider,
      });
      setRunning(true);
    } catch (error) {
      owned.current = false;
      setOutcome({ kind: "error", text: messageOf(error) });
    }
  };

  const cancel = async () => {
    setCancelling(true);
    try {
      await invoke("cancel_import_command");
    } catch (error) {
      setCancelling(false);
      setOutcome({ kind: "error", text: messageOf(error) });
    }
  };

  const percent = progress?.progress_percentage ?? 0;
  return (
    <section class="import-part" aria-labelledby="import-heading">
      <h3 id="import-heading">Import a file</h3>
      <p class="muted">Audio or video: MP3, M4A, WAV, FLAC, OGG, AAC, MP4, MKV, WebM or WMA.</p>
      {chooser && (
        <button type="button" class="primary" disabled={choosing || running} onClick={() => void chooseFile()}>
          {choosing ? "Choosing\u2026" : "Choose file\u2026"}
        </button>
      )}
      <form
        class="path-form"
        onSubmit={(e) => {
          e.preventDefault();
          void check();
        }}
      >
        <label for="import-path">{chooser ? "Or type the path of an audio or video file" : "Audio or video file"}</label>
        <div class="path-row">
          <input
            ref={pathField}
            id="import-path"
            type="text"
            autocomplete="off"
            spellcheck={false}
            placeholder="~/Recordings/talk.mp3"
            value={path}
            disabled={running}
            onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          />
          <button type="submit" disabled={checking || running}>
            {checking ? "Checking\u2026" : "Check file"}
          </button>
        </div>
      </form>
      {chooserNote && (
        <p class="muted" role="status" aria-label="File chooser">
          {chooserNote}
        </p>
      )}
      {checkError && <Problem raw={checkError} plain={importWords(checkError, { chooser })} label="File check" />}
      {file && (
        <div aria-label="Chosen file">
          <p class="facts">
            {[file.format, formatLength(file.duration_seconds) ?? "0 s", sizeText(file.size_bytes)].join(" \u00b7 ")}
          </p>
          <div class="field">
            <label for="import-title">Meeting title</label>
            <input
              id="import-title"
              type="text"
              maxLength={TITLE_MAX}
              value={title}
              disabled={running}
              onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
          {!running && (
            <button type="button" class="primary" onClick={() => void start()}>
              Import file
            </button>
          )}
        </div>
      )}
      {running && (
        <div aria-label="Import progress">
          <progress max={100} value={percent} aria-label="Import" aria-valuetext={percent + " %"} />
          <p class="muted" role="status" aria-label="Import stage">
            {progress ? (STAGES[progress.stage] ?? progress.stage) + ": " + progress.message
              : asking ? "Importing\u2026 Without live updates this page cannot show its progress; it says when the import has ended."
              : "Starting the import\u2026"}
          </p>
          <button type="button" onClick={() => void cancel()} disabled={cancelling}>
            {cancelling ? "Cancelling\u2026" : "Cancel import"}
          </button>
        </div>
      )}
      {warning && (
        <p class="muted" role="status" aria-label="Import warning">
          {warning}
        </p>
      )}
      {outcome?.kind === "done" && (
        <p role="status" aria-label="Import result">
          {"Imported \u201c" + outcome.title + "\u201d with " + outcome.segments + (outcome.segments === 1 ? " line. " : " lines. ")}
          <a href={detailsHref(outcome.meetingId)}>Open the meeting</a>
        </p>
      )}
      {outcome?.kind === "ended" && (
        <p role="status" aria-label="Import result">
          The import has ended. Without live updates its result could not be shown here: the meeting it made is in the list below.
        </p>
      )}
      {outcome?.kind === "error" && (outcome.text === "Import cancelled"
        ? <p class="inline-error" role="alert" aria-label="Import result">The import was cancelled; nothing was kept.</p>
        : <Problem lead="The import failed:" raw={outcome.text} plain={importWords(outcome.text)} label="Import result" />)}
    </section>
  );
}
