// The first-launch flow: the meeting library is set up in the background while the person picks
// a local speech engine and downloads its model; finishing completes onboarding once.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import { DownloadProgress } from "../settings/download_progress";
import { type Engine, isAvailable, useSpeechModels } from "../settings/speech_models";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { type LibraryOutcome, setUpLibrary } from "./database_setup";

// The Parakeet model that completing onboarding configures for transcription.
const PARAKEET_MODEL = "daduz-irarav-pro-int8";
const DEFAULT_WHISPER_MODEL = "base";
// The built-in summary model that completing onboarding configures.
const SUMMARY_MODEL = "gemma4:e4b";

type Library = { phase: "working" } | { phase: "ready"; outcome: LibraryOutcome } | { phase: "failed"; error: string };

const LIBRARY_WORDS: Record<LibraryOutcome, string> = {
  existing: "Your meeting library is ready.",
  imported: "Your meetings from the earlier version were brought over.",
  fresh: "A new meeting library was created.",
};

export function FirstLaunch({ events, onDone }: { events: EventStream; onDone: () => void }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [library, setLibrary] = useState<Library>({ phase: "working" });
  const [notice, setNotice] = useState<Notice | null>(null);
  const report = useCallback((n: Notice) => setNotice(n), []);
  const parakeet = useSpeechModels("parakeet", events, report);
  const whisper = useSpeechModels("whisper", events, report);
  const [engine, setEngine] = useState<Engine>("parakeet");
  const [whisperModel, setWhisperModel] = useState(DEFAULT_WHISPER_MODEL);
  const [finishing, setFinishing] = useState(false);

  const setUp = useCallback(async () => {
    setLibrary({ phase: "working" });
    try {
      setLibrary({ phase: "ready", outcome: await setUpLibrary() });
    } catch (error) {
      setLibrary({ phase: "failed", error: messageOf(error) });
    }
  }, []);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    void setUp();
    return off;
  }, [events, setUp]);

  const state = engine === "parakeet" ? parakeet : whisper;
  const modelName = engine === "parakeet" ? PARAKEET_MODEL : whisperModel;
  const model = state.models?.find((m) => m.name === modelName);
  const download = state.downloads[modelName];
  const ready = model !== undefined && isAvailable(model.status);
  const parakeetSize = parakeet.models?.find((m) => m.name === PARAKEET_MODEL)?.size_mb;

  const finish = async () => {
    setFinishing(true);
    setNotice(null);
    try {
      await invoke("complete_onboarding", { model: SUMMARY_MODEL });
      // Completing stores Parakeet; a Whisper choice is stored after it so recordings use Whisper.
      if (engine === "whisper") await invoke("api_save_transcript_config", { provider: "localWhisper", model: whisperModel });
      onDone();
    } catch (error) {
      setNotice({ kind: "error", text: "Set-up could not be finished: " + messageOf(error) });
      setFinishing(false);
    }
  };

  let hint = "Everything is ready.";
  if (library.phase === "working") hint = "Waiting for the meeting library\u2026";
  else if (library.phase === "failed") hint = "The meeting library has to be set up first.";
  else if (!ready) hint = "Download a speech model first.";

  return (
    <>
      <PageHeader current={null} connection={connection} />
      <main class="first-launch">
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        <section class="card" aria-labelledby="welcome-heading">
          <h2 id="welcome-heading">Welcome to vantiro log</h2>
          <p>vantiro log records your meetings and transcribes them on this computer. Two things to set up, and you are ready.</p>
          <p class={"library " + library.phase} role="status" aria-label="Meeting library">
            {library.phase === "working" && "Preparing your meeting library\u2026"}
            {library.phase === "ready" && LIBRARY_WORDS[library.outcome]}
            {library.phase === "failed" && "The meeting library could not be set up: " + library.error}
          </p>
          {library.phase === "failed" && (
            <div class="controls">
              <button type="button" onClick={() => void setUp()}>Set up the library again</button>
            </div>
          )}
        </section>

        <section class="card" aria-labelledby="engine-heading">
          <h2 id="engine-heading">Choose how speech is transcribed</h2>
          <fieldset class="choices">
            <legend>Speech recognition on this computer</legend>
            <label class="choice">
              <input type="radio" name="engine" value="parakeet" checked={engine === "parakeet"} onChange={() => setEngine("parakeet")} />
              <span>
                <strong>Parakeet</strong>
                <span class="muted">
                  Fast and accurate for English, German and 23 more European languages.
                  {parakeetSize !== undefined && " A download of " + parakeetSize + " MB."}
                </span>
              </span>
            </label>
            <label class="choice">
              <input type="radio" name="engine" value="whisper" checked={engine === "whisper"} onChange={() => setEngine("whisper")} />
              <span>
                <strong>Whisper</strong>
                <span class="muted">Understands many more languages. Smaller models are faster, larger ones more accurate.</span>
              </span>
            </label>
          </fieldset>
          {engine === "whisper" && (
            <div class="field">
              <label for="whisper-model">Whisper model</label>
              <select id="whisper-model" value={whisperModel}
                      onChange={(e) => setWhisperModel((e.currentTarget as HTMLSelectElement).value)}>
                {(whisper.models ?? []).map((m) => (
                  <option key={m.name} value={m.name}>
                    {m.name} ({m.size_mb} MB{"accuracy" in m && m.accuracy !== "Unknown" ? ", " + m.accuracy.toLowerCase() + " accuracy" : ""})
                  </option>
                ))}
              </select>
            </div>
          )}
          <div class="model-download">
            {model === undefined ? (
              <p class="muted" role="status">Looking for the models{"\u2026"}</p>
            ) : ready ? (
              <p class="ok">{modelName} is on this computer.</p>
            ) : download ? (
              <DownloadProgress name={modelName} state={download} cancelling={state.busy[modelName] === "cancelling"}
                                onCancel={() => void state.cancel(modelName)} />
            ) : (
              <button type="button" class="primary" aria-label={"Download " + modelName}
                      disabled={state.busy[modelName] !== undefined} onClick={() => void state.download(modelName)}>
                Download {modelName} ({model.size_mb} MB)
              </button>
            )}
          </div>
        </section>

        <section class="card" aria-labelledby="finish-heading">
          <h2 id="finish-heading">Finish</h2>
          <p class="muted">{hint}</p>
          <div class="controls">
            <button type="button" class="primary" disabled={!ready || library.phase !== "ready" || finishing} onClick={() => void finish()}>
              {finishing ? "Finishing\u2026" : "Start using vantiro log"}
            </button>
          </div>
        </section>
      </main>
    </>
  );
}
