// Set-up for recording meetings: how speech is transcribed (a local model to download, a cloud
// transcription service, or later), kept as the next step is taken, then how summaries are written.
// Finishing completes onboarding once and then puts back the speech choice, since completing itself
// stores Parakeet (and the built-in summary model when that is the one chosen).
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/summary_settings_commands";
import type { TranscriptProvider } from "../bridge/transcription_settings_commands";
import "../bridge/transcription_settings_commands";
import { DownloadProgress } from "../settings/download_progress";
import { speechModelLanguages, speechModelName, WHISPER_LANGUAGES } from "../settings/speech_model_names";
import { isAvailable, type SpeechModel, type SpeechModels, useSpeechModels } from "../settings/speech_models";
import {
  addressProblem, type CheckOutcome, selectService, type ServiceForm, ServiceFields, serviceForm, serviceName, serviceReady,
  storeService, serviceWhere,
} from "../settings/transcription_service";
import { ConfirmDialog } from "../meetings/confirm_dialog";
import { FinishCard, type Library, libraryHint, type RoadEnds, useFinish } from "./setup_parts";
import { SummaryStepCard, useSummaryStep } from "./summary_step";

// The Parakeet model that completing onboarding configures for transcription.
export const PARAKEET_MODEL = "daduz-irarav-pro-int8";
const DEFAULT_WHISPER_MODEL = "base";

type Choice = "parakeet" | "whisper" | "service" | "later";

const CHOICE_KEY = "vl-setup-speech-choice";
const WHISPER_KEY = "vl-setup-whisper-model";

function keptChoice(): Choice | null {
  const kept = sessionStorage.getItem(CHOICE_KEY);
  return kept === "parakeet" || kept === "whisper" || kept === "service" || kept === "later" ? kept : null;
}

function sizeWords(model: SpeechModel | undefined): string {
  return model === undefined ? "" : " A download of " + model.size_mb + " MB.";
}

function whisperOption(model: SpeechModel): string {
  const parts = [model.size_mb + " MB"];
  if ("accuracy" in model) {
    if (model.speed !== "Unknown") parts.push(model.speed.toLowerCase());
    if (model.accuracy !== "Unknown") parts.push(model.accuracy.toLowerCase() + " accuracy");
  }
  return speechModelName("whisper", model.name) + " \u2014 " + parts.join(", ");
}

export function available(state: SpeechModels, id: string): boolean {
  const model = state.models?.find((m) => m.name === id);
  return model !== undefined && isAvailable(model.status);
}

// The chosen model's download: a button, its progress, what went wrong with a retry, or done.
export function ModelDownload({ engine, id, state }: { engine: "parakeet" | "whisper"; id: string; state: SpeechModels }) {
  const name = speechModelName(engine, id);
  const model = state.models?.find((m) => m.name === id);
  const download = state.downloads[id];
  const failure = state.failures[id];
  if (model === undefined) return <p class="muted" role="status">Looking for the models{"\u2026"}</p>;
  if (isAvailable(model.status)) return <p class="ok" role="status" aria-label="Speech model">{name} is on this computer.</p>;
  if (download) {
    return <DownloadProgress name={name} state={download} cancelling={state.busy[id] === "cancelling"}
                             onCancel={() => void state.cancel(id)} />;
  }
  const busy = state.busy[id] !== undefined;
  if (failure !== undefined) {
    return (
      <div class="download-failed" role="alert" aria-label="Download problem">
        <p>{name} was not downloaded. {failure}</p>
        <button type="button" class="primary" disabled={busy} onClick={() => void state.retry(id)}>Try again</button>
      </div>
    );
  }
  return (
    <button type="button" class="primary" disabled={busy} onClick={() => void state.download(id)}>
      Download {name} ({model.size_mb} MB)
    </button>
  );
}

// The transcription in use after the speech step, which completing would replace.
async function keptSpeech(): Promise<{ provider: string; model: string } | null> {
  return invoke("api_get_transcript_config").catch(() => null);
}

// `step` 2: speech recognition; 3: summaries and the finish.
export function MeetingsRoad({ events, library, step, ends, onStep, onBack }: {
  events: EventStream;
  library: Library;
  step: 2 | 3;
  ends: RoadEnds;
  onStep: (step: 2 | 3) => void;
  onBack: () => void;
}) {
  const report = ends.report;
  const parakeet = useSpeechModels("parakeet", events, report, { reportFailures: false });
  const whisper = useSpeechModels("whisper", events, report, { reportFailures: false });
  // Kept for this window, so that a reload of the step keeps what was chosen.
  const [choice, setChoice] = useState<Choice>(() => keptChoice() ?? "parakeet");
  const [whisperModel, setWhisperModel] = useState(() => sessionStorage.getItem(WHISPER_KEY) ?? DEFAULT_WHISPER_MODEL);
  useEffect(() => {
    sessionStorage.setItem(CHOICE_KEY, choice);
    sessionStorage.setItem(WHISPER_KEY, whisperModel);
  }, [choice, whisperModel]);
  const [service, setService] = useState<ServiceForm>(() => serviceForm("openai"));
  // The service's last check of its fields as they stand; Continue waits for one.
  const [serviceCheck, setServiceCheck] = useState<CheckOutcome>(null);
  const [asking, setAsking] = useState(false);
  const { finishing, finish } = useFinish(ends);
  useEffect(() => setServiceCheck(null), [choice]);

  const ready =
    choice === "parakeet" ? available(parakeet, PARAKEET_MODEL)
    : choice === "whisper" ? available(whisper, whisperModel)
    : choice === "service" ? serviceReady(service) && serviceCheck !== null
    : true;

  const summary = useSummaryStep(events, library.phase === "ready");
  const [keeping, setKeeping] = useState(false);
  // Whether recordings can be transcribed, as the speech step left it.
  const [speechReady, setSpeechReady] = useState<boolean | null>(null);

  // The speech choice is stored as the summaries step is taken, so that a reload there keeps it.
  const keepSpeech = async () => {
    setKeeping(true);
    report(null);
    try {
      await ends.saved();
      if (choice === "service") {
        await storeService(service);
        await selectService(service);
      } else if (choice === "whisper") {
        await invoke("api_save_transcript_config", { provider: "localWhisper", model: whisperModel });
      } else if (choice === "parakeet") {
        await invoke("api_save_transcript_config", { provider: "parakeet", model: PARAKEET_MODEL });
      }
      setSpeechReady(choice !== "later");
      onStep(3);
    } catch (error) {
      report({ kind: "error", text: "The speech choice could not be kept: " + messageOf(error) });
    } finally {
      setKeeping(false);
    }
  };

  // After a reload on the summaries step, the stored transcription tells.
  const [stored, setStored] = useState<{ provider: string; model: string } | null | undefined>(undefined);
  const readStored = step === 3 && speechReady === null && stored === undefined;
  useEffect(() => {
    if (readStored) void keptSpeech().then(setStored);
  }, [readStored]);
  const speechOk = speechReady ?? (stored === undefined ? null
    : stored?.provider === "customEndpoint"
      || (stored?.provider === "localWhisper" && available(whisper, stored.model))
      || (stored?.provider === "parakeet" && available(parakeet, stored.model)));

  const complete = async () => {
    // A server with a wrong field is refused here, before anything is completed.
    if (summary.way === "server") await summary.store();
    const speech = await keptSpeech();
    // Summaries kept as they are, or a server stored above, are put back after completing, which
    // stores the built-in model chosen or, for later, no model at all.
    const kept = summary.way === "server" || (summary.way === "later" && summary.current !== null);
    const before = kept ? await invoke("api_get_model_config").catch(() => null) : null;
    await invoke("complete_onboarding", { model: summary.completionModel ?? "" });
    if (speech !== null && speech.provider !== "parakeet" && speech.provider !== "")
      await invoke("api_save_transcript_config", { provider: speech.provider as TranscriptProvider, model: speech.model });
    if (before && before.provider !== "") {
      await invoke("api_save_model_config", {
        provider: before.provider, model: before.model, whisperModel: before.whisperModel,
        apiKey: null, ollamaEndpoint: before.ollamaEndpoint,
      });
    }
  };

  let hint = choice === "service"
    ? "Recordings are transcribed by " + serviceWhere(service) + ". Next, choose how summaries are written."
    : "Speech is transcribed on this computer. Next, choose how summaries are written.";
  const waiting = libraryHint(library);
  if (waiting !== null) hint = waiting;
  else if (choice === "service" && !serviceReady(service))
    hint = service.address.trim() === "" || addressProblem(service.address) !== null ? "Enter the service's address first."
      : "Enter your " + serviceName(service) + " API key first.";
  else if (choice === "service" && serviceCheck === null) hint = "Check the connection to the service first.";
  else if (choice === "service" && !serviceCheck?.ok)
    hint = "The service did not pass its check, so recordings would not be transcribed. Correct it and check again, or continue without it.";
  else if (!ready) hint = "Download the speech model first, or choose \u201cSet up later\u201d.";
  else if (choice === "later") hint = "Recording needs speech recognition; you can set it up in Settings at any time.";

  if (step === 3) {
    const speechLater = speechOk === false ? " Recording still needs speech recognition: set it up in Settings \u2192 Transcription." : "";
    let finishHint = waiting ?? summary.waits;
    if (finishHint === null && summary.words === null && speechOk === false)
      finishHint = "Speech recognition and summaries are not set up yet: set them up in Settings \u2192 Transcription and Settings \u2192 Summaries.";
    else if (finishHint === null && summary.words === null)
      finishHint = "Summaries are not set up yet: meetings are recorded and transcribed, but no summary is written until you choose a model in Settings \u2192 Summaries.";
    else if (finishHint === null)
      finishHint = (speechOk === true ? "Everything is ready: summaries are written by " : "Summaries are written by ") + summary.words + "." + speechLater;
    return (
      <>
        <SummaryStepCard step={summary} />
        <FinishCard hint={finishHint} ready={summary.ready && library.phase === "ready"} finishing={finishing}
                    onFinish={() => void finish(complete)} onBack={() => onStep(2)} />
      </>
    );
  }

  const parakeetModel = parakeet.models?.find((m) => m.name === PARAKEET_MODEL);

  return (
    <>
      <section class="card" aria-labelledby="engine-heading">
        <h2 id="engine-heading">Choose how speech is transcribed</h2>
        <fieldset class="choices">
          <legend>Speech recognition</legend>
          <label class="choice">
            <input type="radio" name="engine" value="parakeet" checked={choice === "parakeet"} onChange={() => setChoice("parakeet")} />
            <span>
              <strong>{speechModelName("parakeet", PARAKEET_MODEL)}, on this computer</strong>
              <span class="muted">Fast and accurate for {speechModelLanguages("parakeet", PARAKEET_MODEL)}.{sizeWords(parakeetModel)}</span>
            </span>
          </label>
          <label class="choice">
            <input type="radio" name="engine" value="whisper" checked={choice === "whisper"} onChange={() => setChoice("whisper")} />
            <span>
              <strong>Whisper, on this computer</strong>
              <span class="muted">Understands {WHISPER_LANGUAGES}. Smaller models are faster, larger ones more accurate.</span>
            </span>
          </label>
          <label class="choice">
            <input type="radio" name="engine" value="service" checked={choice === "service"} onChange={() => setChoice("service")} />
            <span>
              <strong>Use a transcription service</strong>
              <span class="muted">OpenAI, Groq, Deepgram or another service you have a key for. Recordings are sent to it.</span>
            </span>
          </label>
          <label class="choice">
            <input type="radio" name="engine" value="later" checked={choice === "later"} onChange={() => setChoice("later")} />
            <span>
              <strong>Set up later</strong>
              <span class="muted">Start without speech recognition and choose it in Settings before the first recording.</span>
            </span>
          </label>
        </fieldset>

        {choice === "parakeet" && (
          <div class="model-download">
            <ModelDownload engine="parakeet" id={PARAKEET_MODEL} state={parakeet} />
          </div>
        )}
        {choice === "whisper" && (
          <>
            <div class="field">
              <label for="whisper-model">Whisper model</label>
              <select id="whisper-model" value={whisperModel}
                      onChange={(e) => setWhisperModel((e.currentTarget as HTMLSelectElement).value)}>
                {(whisper.models ?? []).map((m) => <option key={m.name} value={m.name}>{whisperOption(m)}</option>)}
              </select>
            </div>
            <div class="model-download">
              <ModelDownload engine="whisper" id={whisperModel} state={whisper} />
            </div>
          </>
        )}
        {choice === "service" && <ServiceFields idPrefix="first-launch" form={service} onChange={setService} onCheck={setServiceCheck} />}
        {choice === "later" && (
          <p class="muted">vantiro log opens the recorder and reminds you there that recording needs speech recognition.</p>
        )}
      </section>
      <FinishCard hint={hint} ready={ready && library.phase === "ready"} finishing={keeping} next
                  onFinish={() => (choice === "service" && serviceCheck?.ok === false ? setAsking(true) : void keepSpeech())}
                  onBack={onBack} />
      {asking && serviceCheck?.ok === false && (
        <ConfirmDialog title="Continue without a working service?" confirm="Continue without it" busy={keeping}
                       onConfirm={() => { setAsking(false); void keepSpeech(); }} onCancel={() => setAsking(false)}>
          <p>{"The check of " + serviceWhere(service) + " failed: " + serviceCheck.text}</p>
          <p>Recordings keep their audio, but no lines are transcribed until the service works. You can correct it in Settings {"\u2192"} Transcription.</p>
        </ConfirmDialog>
      )}
    </>
  );
}
