// "Transcribe again": the meeting's recording transcribed anew with the engine, model and
// language chosen here, with progress and a way to cancel; and the source check, which corrects
// "You" and "Remote" labels from the recording's two tracks.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { RetranscriptionProgress } from "../bridge/link_import_commands";
import { isAvailable } from "../settings/speech_models";

type Provider = "localWhisper" | "parakeet" | "customEndpoint";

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
  | { kind: "done"; text: string }
  | { kind: "failed"; text: string };

export function TranscribeAgain({ meetingId, events, onChanged }: { meetingId: string; events: EventStream; onChanged: () => void }) {
  const [provider, setProvider] = useState<Provider>("localWhisper");
  const [models, setModels] = useState<string[]>([]);
  const [model, setModel] = useState("");
  const [language, setLanguage] = useState("");
  const [state, setState] = useState<State>({ kind: "idle" });
  const [check, setCheck] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);

  useEffect(() => {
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
        setModel(names[0] ?? "");
      })
      .catch(() => {
        // the engine lists nothing; the stored choice is used
      });
    return () => {
      gone = true;
    };
  }, [provider]);

  useEffect(() => {
    const offs = [
      events.on("retranscription-progress", (progress) => {
        if (progress.meeting_id === meetingId) setState({ kind: "running", progress });
      }),
      events.on("retranscription-complete", (done) => {
        if (done.meeting_id !== meetingId) return;
        setState({ kind: "done", text: "Transcribed again: " + done.segments_count + " segments." });
        onChanged();
      }),
      events.on("retranscription-error", (failed) => {
        if (failed.meeting_id === meetingId) setState({ kind: "failed", text: failed.error });
      }),
      events.on("source-labels-updated", (updated) => {
        if (updated.meetingId === meetingId) onChanged();
      }),
    ];
    void invoke("is_retranscription_in_progress_command")
      .then((running) => {
        if (running) setState((s) => (s.kind === "idle" ? { kind: "running", progress: null } : s));
      })
      .catch(() => {});
    return () => offs.forEach((off) => off());
  }, [events, meetingId, onChanged]);

  const start = async () => {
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

  const sourceCheck = async () => {
    setChecking(true);
    setCheck(null);
    try {
      const changed = await invoke("source_check_meeting", { meetingId });
      setCheck(
        changed === 0
          ? "Every speaker label agrees with the recording."
          : "Corrected " + changed + (changed === 1 ? " speaker label." : " speaker labels."),
      );
    } catch (e) {
      setCheck("The source check failed: " + messageOf(e));
    } finally {
      setChecking(false);
    }
  };

  const busy = state.kind === "running";
  return (
    <section class="card" aria-labelledby="transcribe-again-heading">
      <h2 id="transcribe-again-heading">Transcribe again</h2>
      <div class="field">
        <label for="retranscribe-engine">Engine</label>
        <select id="retranscribe-engine" value={provider} disabled={busy} onChange={(e) => setProvider((e.currentTarget as HTMLSelectElement).value as Provider)}>
          <option value="localWhisper">Whisper on this computer</option>
          <option value="parakeet">Parakeet on this computer</option>
          <option value="customEndpoint">Custom cloud endpoint</option>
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
      <div class="row-actions">
        <button type="button" class="primary" disabled={busy} onClick={() => void start()}>
          Transcribe again
        </button>
        {busy && (
          <button type="button" onClick={() => void cancel()}>
            Cancel transcription
          </button>
        )}
      </div>
      {state.kind === "running" && (
        <div>
          <progress aria-label="Retranscription progress" max={100} value={state.progress?.progress_percentage ?? 0} />
          <p class="muted" role="status" aria-label="Retranscription state">
            {state.progress?.message ?? "Starting\u2026"}
          </p>
        </div>
      )}
      {state.kind === "done" && (
        <p role="status" aria-label="Retranscription state">
          {state.text}
        </p>
      )}
      {state.kind === "failed" && (
        <p class="inline-error" role="alert">
          {state.text}
        </p>
      )}
      <div class="row-actions">
        <button type="button" disabled={checking} onClick={() => void sourceCheck()}>
          Check speaker sources
        </button>
      </div>
      <p class="muted" role="status" aria-label="Source check">
        {checking ? "Comparing the recording's tracks\u2026" : (check ?? "")}
      </p>
    </section>
  );
}
