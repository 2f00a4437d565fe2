// "Transcribe again": the meeting's recording transcribed anew, starting from the engine and model
// the settings choose for recordings (both can be changed here, with the language), with progress
// and a way to cancel. A transcript that is there is replaced only after the user agrees.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { RetranscriptionProgress } from "../bridge/link_import_commands";
import "../bridge/transcription_settings_commands";
import { isAvailable } from "../settings/speech_models";
import { ConfirmDialog } from "./confirm_dialog";
import { Problem } from "../ui/problem";

type Provider = "localWhisper" | "parakeet" | "customEndpoint";

const ENGINES: [Provider, string][] = [
  ["parakeet", "Parakeet on this computer"],
  ["localWhisper", "Whisper on this computer"],
  ["customEndpoint", "A transcription service"],
];
const HEARS: Record<Provider, string> = { parakeet: "Parakeet", localWhisper: "Whisper", customEndpoint: "the transcription service" };

const LANGUAGES: [string, string][] = [
  ["", "Detect the language"],
  ["en", "English"],
  ["de", "German"],
  ["fr", "French"],
  ["es", "Spanish"],
  ["it", "Italian"],
  ["nl", "Dutch"],
  ["pt", "Portuguese"],
];

type State =
  | { kind: "idle" }
  | { kind: "running"; progress: RetranscriptionProgress | null }
  | { kind: "elsewhere" }
  | { kind: "done"; text: string; gaps: string | null; failure: string | null }
  | { kind: "failed"; text: string };

// The settings' choice for recordings; null while it is read.
interface Configured {
  provider: Provider;
  model: string;
  note: string | null;
}

// What a run that could not transcribe every piece left: the earlier lines of a piece are kept,
// a piece without any is listed as missing under the player.
function gapsText(failed: number, kept: number): string | null {
  if (failed === 0) return null;
  const stretches = failed === 1 ? "1 stretch" : failed + " stretches";
  const missing = failed - kept;
  if (missing === 0) return stretches + " could not be transcribed again; " + (failed === 1 ? "its" : "their") + " earlier lines are kept.";
  const listed = missing === failed ? (failed === 1 ? "it is" : "they are") : missing + " without earlier lines " + (missing === 1 ? "is" : "are");
  return stretches + " could not be transcribed; " + listed + " listed as missing under the player.";
}

function isProvider(p: string): p is Provider {
  return ENGINES.some(([id]) => id === p);
}

export function TranscribeAgain(props: {
  meetingId: string;
  events: EventStream;
  hasRecording: boolean | null;
  segments: number | null;  // how many the transcript holds; null until it is read
  onChanged: () => Promise<void>;
}) {
  const { meetingId, events, hasRecording, segments, onChanged } = props;
  const [configured, setConfigured] = useState<Configured | null>(null);
  const [provider, setProvider] = useState<Provider>("parakeet");
  const [models, setModels] = useState<string[]>([]);
  const [model, setModel] = useState("");
  const [language, setLanguage] = useState("");
  const [state, setState] = useState<State>({ kind: "idle" });
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    invoke("api_get_transcript_config").then(
      (config) => {
        const known = isProvider(config.provider);
        const chosen: Configured = {
          provider: known ? (config.provider as Provider) : "parakeet",
          model: known ? config.model : "",
          note: known ? null : "Recordings are transcribed by a service that cannot transcribe a stored recording again; choose an engine here.",
        };
        setConfigured(chosen);
        setProvider(chosen.provider);
      },
      () => setConfigured({ provider: "parakeet", model: "", note: null }),
    );
  }, []);

  useEffect(() => {
    if (configured === null) return;
    setModels([]);
    setModel("");
    if (provider === "customEndpoint") return;
    let gone = false;
    const listed = provider === "localWhisper" ? invoke("whisper_get_available_models") : invoke("parakeet_get_available_models");
    listed
      .then((list) => {
        if (gone) return;
        const names = list.filter((m) => isAvailable(m.status)).map((m) => m.name);
        setModels(names);
        // The configured model when it is this engine's and on this computer, else the settings'.
        setModel(provider === configured.provider && names.includes(configured.model) ? configured.model : "");
      })
      .catch(() => {
        // the engine lists nothing; the stored choice is used
      });
    return () => {
      gone = true;
    };
  }, [provider, configured]);

  useEffect(() => {
    const offs = [
      events.on("retranscription-progress", (progress) => {
        if (progress.meeting_id === meetingId) setState({ kind: "running", progress });
      }),
      events.on("retranscription-complete", (done) => {
        if (done.meeting_id !== meetingId) return setState((s) => (s.kind === "elsewhere" ? { kind: "idle" } : s));
        setState({ kind: "done", text: "Transcribed again: " + done.segments_count + (done.segments_count === 1 ? " line." : " lines."),
                   gaps: gapsText(done.failed_segments ?? 0, done.kept_segments ?? 0), failure: done.failure ?? null });
        void onChanged();
      }),
      events.on("retranscription-error", (failed) => {
        if (failed.meeting_id === meetingId) setState({ kind: "failed", text: failed.error });
        else setState((s) => (s.kind === "elsewhere" ? { kind: "idle" } : s));
      }),
      events.on("source-labels-updated", (updated) => {
        if (updated.meetingId === meetingId) void onChanged();
      }),
    ];
    // A job under way when the page opened may be another meeting's: the page cannot tell, so it
    // only waits for it to end.
    void invoke("is_retranscription_in_progress_command")
      .then((running) => {
        if (running) setState((s) => (s.kind === "idle" ? { kind: "elsewhere" } : s));
      })
      .catch(() => {});
    return () => offs.forEach((off) => off());
  }, [events, meetingId, onChanged]);

  const start = async () => {
    setAsking(false);
    setState({ kind: "running", progress: null });
    try {
      await invoke("start_retranscription_command", {
        meetingId,
        language: language === "" ? null : language,
        model: provider === "customEndpoint" || model === "" ? null : model,
        provider,
      });
    } catch (e) {
      setState({ kind: "failed", text: messageOf(e) });
    }
  };

  const cancel = async () => {
    try {
      await invoke("cancel_retranscription_command");
    } catch (e) {
      setState({ kind: "failed", text: messageOf(e) });
    }
  };

  const busy = state.kind === "running" || state.kind === "elsewhere";
  const blocked = hasRecording === false ? "This meeting has no recording to transcribe again." : null;
  const ready = configured !== null && hasRecording === true && segments !== null;
  return (
    <div class="transcribe-again">
      {configured?.note && <p class="muted">{configured.note}</p>}
      <div class="pickers">
        <div class="field">
          <label for="retranscribe-engine">Engine</label>
          <select
            id="retranscribe-engine"
            value={provider}
            disabled={busy || configured === null}
            onChange={(e) => setProvider((e.currentTarget as HTMLSelectElement).value as Provider)}
          >
            {ENGINES.map(([id, name]) => (
              <option key={id} value={id}>
                {name}
                {configured?.provider === id && configured.note === null ? " (as in the settings)" : ""}
              </option>
            ))}
          </select>
        </div>
        {provider !== "customEndpoint" && (
          <div class="field">
            <label for="retranscribe-model">Model</label>
            <select id="retranscribe-model" value={model} disabled={busy} onChange={(e) => setModel((e.currentTarget as HTMLSelectElement).value)}>
              <option value="">The model chosen in the settings</option>
              {models.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </div>
        )}
        <div class="field">
          <label for="retranscribe-language">Language</label>
          <select id="retranscribe-language" value={language} disabled={busy} onChange={(e) => setLanguage((e.currentTarget as HTMLSelectElement).value)}>
            {LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div class="tool-row">
        <button
          type="button"
          class="primary"
          disabled={busy || !ready}
          aria-describedby={blocked ? "again-blocked" : undefined}
          onClick={() => (segments !== null && segments > 0 ? setAsking(true) : void start())}
        >
          Transcribe again
        </button>
        {state.kind === "running" && (
          <button type="button" onClick={() => void cancel()}>
            Cancel transcription
          </button>
        )}
      </div>
      {blocked && (
        <p class="why-off" id="again-blocked">
          {blocked}
        </p>
      )}
      {state.kind === "running" && (
        <div>
          <progress aria-label="Retranscription progress" max={100} value={state.progress?.progress_percentage ?? 0} />
          <p class="muted" role="status" aria-label="Retranscription state">
            {state.progress?.message ?? "Starting\u2026"}
          </p>
        </div>
      )}
      {state.kind === "elsewhere" && (
        <p class="muted" role="status" aria-label="Retranscription state">
          Another recording is being transcribed again; this one can start when it has ended.
        </p>
      )}
      {state.kind === "done" && (
        <p role="status" aria-label="Retranscription state">
          {state.text}
        </p>
      )}
      {state.kind === "done" && state.gaps !== null && (
        <Problem lead={state.gaps} raw={state.failure ?? ""} label="Retranscription gaps" />
      )}
      {state.kind === "failed" && <Problem lead="Transcribing again failed:" raw={state.text} label="Retranscription result" />}
      {asking && (
        <ConfirmDialog title="Replace the transcript?" confirm="Replace transcript" busy={false} onConfirm={() => void start()} onCancel={() => setAsking(false)}>
          <p>
            The {segments === 1 ? "line" : segments + " lines"} of this transcript will be replaced by what {HEARS[provider]} hears in
            the recording. Speaker names and corrections in them are lost; the summary, notes and action items stay as they are.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
