// Set-up for dictation only: a speech model on this computer (Parakeet or a Whisper model),
// dictation turned on, then one dictation tried (by its shortcut or the button here), which the
// dictation settings remember so that set-up can be finished. "Set up later" finishes set-up with
// dictation left off. Without a desktop session for the shortcut the road says why it cannot be
// tried and offers the others.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { DictationSettings, DictationStatus } from "../bridge/dictation_commands";
import "../bridge/dictation_commands";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/settings_commands";
import { shortcutWords } from "../settings/shortcut_capture";
import { speechModelLanguages, speechModelName, WHISPER_LANGUAGES } from "../settings/speech_model_names";
import { isAvailable, type SpeechModel, type SpeechModels, useSpeechModels } from "../settings/speech_models";
import { available, ModelDownload, PARAKEET_MODEL } from "./meetings_road";
import type { Road } from "./setup_progress";
import { FinishCard, type Library, libraryHint, type RoadEnds, SUMMARY_MODEL, useFinish } from "./setup_parts";

const FINISH_DICTATING_FIRST = "Finish dictating before changing preferences";
type ModelChoice = "parakeet" | "whisper" | "later";

// The smallest Whisper model is offered first: the quickest download, and dictation wants its
// text quickly.
function smallest(models: SpeechModel[] | null): string | null {
  return (models ?? []).reduce<SpeechModel | null>((best, m) => (best === null || m.size_mb < best.size_mb ? m : best), null)?.name ?? null;
}

function whisperLabel(model: SpeechModel): string {
  return speechModelName("whisper", model.name) + " \u2014 " + model.size_mb + " MB";
}

// Set-up finished with dictation left as it is (off): the status alone is marked completed, since
// completing the dictation road asks for a tried dictation and the meetings road would store models.
async function finishWithoutDictation(): Promise<void> {
  const status = await invoke("get_onboarding_status");
  await invoke("save_onboarding_status_cmd", {
    status: {
      version: status?.version ?? "1.0",
      current_step: status?.current_step ?? 2,
      model_status: status?.model_status ?? { parakeet: "not_downloaded", summary: "not_needed" },
      hosted: false,
      completed: true,
      // The back end stores the time of the save instead.
      last_updated: new Date().toISOString(),
    },
  });
}

function installed(state: SpeechModels): string | null {
  const model = state.models?.find((m) => isAvailable(m.status));
  return model === undefined ? null : model.name;
}

function howTo(s: DictationSettings): string {
  const keys = shortcutWords(s.shortcut);
  return s.mode === "hold"
    ? `Hold ${keys}, say a sentence, then let go.`
    : `Press ${keys}, say a sentence, and press ${keys} again.`;
}

// Remembers that a dictation was tried. The take that just ended may still hold the settings for
// a moment, so a save refused for that is tried again.
async function rememberTried(): Promise<void> {
  for (let attempt = 0; ; ++attempt) {
    const current = await invoke("dictation_get_settings");
    if (current.onboardingComplete) return;
    try {
      await invoke("dictation_save_settings", { settingsInput: { ...current, onboardingComplete: true } });
      return;
    } catch (error) {
      if (messageOf(error) !== FINISH_DICTATING_FIRST || attempt >= 40) throw error;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// `onLater`: finishes set-up with dictation off; absent where set-up cannot end yet.
function NoDesktop({ onOther, onLater }: { onOther: (road: Road) => void; onLater?: (() => void) | undefined }) {
  return (
    <div class="dictation-unavailable" role="alert" aria-label="Dictation cannot be tried here">
      <p>
        <strong>Dictation cannot be tried here.</strong> Its shortcut and the typing of the text need an X11 desktop session
        (Xorg, or XWayland under Wayland), and vantiro log is running without one.
      </p>
      <p>Choose another way to start; dictation can be turned on later in Settings when vantiro log runs on your desktop.</p>
      <div class="controls">
        <button type="button" class="primary" onClick={() => onOther("meetings")}>Record meetings instead</button>
        <button type="button" onClick={() => onOther("hosted")}>Use my vantiro account instead</button>
        {onLater && <button type="button" onClick={onLater}>Set up later</button>}
      </div>
    </div>
  );
}

type Take = { phase: "idle" } | { phase: "listening" } | { phase: "working" } | { phase: "heard"; text: string } | { phase: "failed"; text: string };

export function DictationRoad({ events, library, step, ends, onStep, onOther, onBack }: {
  events: EventStream;
  library: Library;
  step: 2 | 3;
  ends: RoadEnds;
  onStep: (step: 2 | 3) => void;
  onOther: (road: Road) => void;
  onBack: () => void;
}) {
  const report = ends.report;
  const parakeet = useSpeechModels("parakeet", events, report, { reportFailures: false });
  const whisper = useSpeechModels("whisper", events, report, { reportFailures: false });
  const [settings, setSettings] = useState<DictationSettings | null>(null);
  const [noDesktop, setNoDesktop] = useState(false);
  const [turningOn, setTurningOn] = useState(false);
  const [take, setTake] = useState<Take>({ phase: "idle" });
  const [tried, setTried] = useState(false);
  const [toggling, setToggling] = useState(false);
  const [choice, setChoice] = useState<ModelChoice>("parakeet");
  const [pickedWhisper, setWhisperModel] = useState<string | null>(null);
  const { finishing, finish } = useFinish(ends);
  const stepRef = useRef(step);
  stepRef.current = step;

  const checkDesktop = async () => {
    if (!(await invoke("dictation_hotkey_running"))) setNoDesktop(true);
  };

  useEffect(() => events.on("dictation-needs-permission", () => setNoDesktop(true)), [events]);
  // Known before any download: without a desktop session dictation cannot be tried at all.
  useEffect(() => {
    invoke("dictation_capabilities").then((c) => {
      if (c.typingDesktop === false) setNoDesktop(true);
    }, () => {});
  }, []);
  useEffect(() => {
    invoke("dictation_get_settings").then((s) => {
      setSettings(s);
      // Tried before, as when set-up runs again.
      if (s.enabled && s.onboardingComplete) setTried(true);
      if (s.enabled) void checkDesktop().catch(() => {});
    }, (error) => report({ kind: "error", text: "Could not read the dictation settings: " + messageOf(error) }));
  }, []);

  // A take however started: by the shortcut, the tray or the button here.
  useEffect(() => events.on("dictation-status", (status: DictationStatus) => {
    if (stepRef.current !== 3) return;
    if (status.state === "starting" || status.state === "listening") setTake({ phase: "listening" });
    else if (status.state === "working") setTake({ phase: "working" });
    else if (status.state === "error") setTake({ phase: "failed", text: status.message ?? "The dictation did not work." });
    else if (status.state === "result" && (status.text ?? "").trim() !== "") {
      setTake({ phase: "heard", text: status.text!.trim() });
      rememberTried().then(() => setTried(true), (error) =>
        report({ kind: "error", text: "vantiro log could not remember the dictation you tried: " + messageOf(error) }));
    }
  }), [events]);

  const turnOn = async () => {
    if (settings === null) return;
    setTurningOn(true);
    report(null);
    try {
      setSettings(await invoke("dictation_save_settings", { settingsInput: { ...settings, enabled: true } }));
      await checkDesktop();
    } catch (error) {
      report({ kind: "error", text: "Dictation could not be turned on: " + messageOf(error) });
    } finally {
      setTurningOn(false);
    }
  };

  const toggle = async () => {
    setToggling(true);
    try {
      await invoke("dictation_toggle");
    } catch (error) {
      setTake({ phase: "failed", text: messageOf(error) });
    } finally {
      setToggling(false);
    }
  };

  const complete = async () => {
    await invoke("complete_onboarding", { model: SUMMARY_MODEL, dictationOnly: true });
  };

  const model = installed(parakeet) ?? installed(whisper);
  const modelName = model === null ? null
    : available(parakeet, model) ? speechModelName("parakeet", model) : speechModelName("whisper", model);
  const on = settings?.enabled === true;

  if (step === 2) {
    const later = model === null && choice === "later";
    const ready = later ? library.phase === "ready" : on && model !== null && !noDesktop;
    let hint = "Next, try one dictation.";
    if (later) hint = libraryHint(library) ?? "Set-up ends here with dictation off. Download a speech model and turn dictation on in Settings \u2192 Dictation when you want it.";
    else if (noDesktop) hint = "Dictation cannot be tried in this session: choose \u201cSet up later\u201d or another way to start.";
    else if (model === null) hint = "Download a speech model first, or choose \u201cSet up later\u201d.";
    else if (!on) hint = "Turn dictation on first.";
    const whisperModels = whisper.models ?? [];
    const whisperModel = pickedWhisper ?? smallest(whisper.models);
    return (
      <section class="card" aria-labelledby="dictation-setup-heading">
        <h2 id="dictation-setup-heading">Turn on dictation</h2>
        <p>Dictation types what you say into the app you are working in. It listens only while you use its shortcut.</p>
        {noDesktop && (
          <NoDesktop onOther={onOther} onLater={library.phase === "ready" && !finishing ? () => void finish(finishWithoutDictation) : undefined} />
        )}
        <div class="setup-item">
          <h3>Speech model</h3>
          {parakeet.models === null && whisper.models === null ? (
            <p class="muted" role="status">Looking for the models{"\u2026"}</p>
          ) : modelName !== null ? (
            <p class="ok" role="status" aria-label="Speech model">{modelName} is on this computer and turns your speech into text.</p>
          ) : (
            <>
              <p class="muted">Dictation turns speech into text on this computer, with a model you download once.</p>
              <fieldset class="choices">
                <legend>Speech model for dictation</legend>
                <label class="choice">
                  <input type="radio" name="dictation-model" value="parakeet" checked={choice === "parakeet"} onChange={() => setChoice("parakeet")} />
                  <span>
                    <strong>{speechModelName("parakeet", PARAKEET_MODEL)}</strong>
                    <span class="muted">Fast and accurate for {speechModelLanguages("parakeet", PARAKEET_MODEL)}.</span>
                  </span>
                </label>
                <label class="choice">
                  <input type="radio" name="dictation-model" value="whisper" checked={choice === "whisper"} onChange={() => setChoice("whisper")} />
                  <span>
                    <strong>Whisper</strong>
                    <span class="muted">Understands {WHISPER_LANGUAGES}. The smaller models are quicker to download and to answer.</span>
                  </span>
                </label>
                <label class="choice">
                  <input type="radio" name="dictation-model" value="later" checked={choice === "later"} onChange={() => setChoice("later")} />
                  <span>
                    <strong>Set up later</strong>
                    <span class="muted">Finish set-up now with dictation off, and set it up in Settings when you want it.</span>
                  </span>
                </label>
              </fieldset>
              {choice === "parakeet" && (
                <div class="model-download"><ModelDownload engine="parakeet" id={PARAKEET_MODEL} state={parakeet} /></div>
              )}
              {choice === "whisper" && (
                <>
                  <div class="field">
                    <label for="dictation-whisper-model">Whisper model</label>
                    <select id="dictation-whisper-model" value={whisperModel ?? ""}
                            onChange={(e) => setWhisperModel((e.currentTarget as HTMLSelectElement).value)}>
                      {whisperModels.map((m) => <option key={m.name} value={m.name}>{whisperLabel(m)}</option>)}
                    </select>
                  </div>
                  {whisperModel !== null && (
                    <div class="model-download"><ModelDownload engine="whisper" id={whisperModel} state={whisper} /></div>
                  )}
                </>
              )}
            </>
          )}
        </div>
        <div class="setup-item">
          <h3>Dictation</h3>
          {settings === null ? (
            <p class="muted">Reading the dictation settings{"\u2026"}</p>
          ) : on && noDesktop ? (
            <p class="muted" role="status" aria-label="Dictation">Dictation is on, but its shortcut cannot work in this session.</p>
          ) : on ? (
            <p class="ok" role="status" aria-label="Dictation">Dictation is on. {howTo(settings)}</p>
          ) : later ? (
            <p class="muted" role="status" aria-label="Dictation">Dictation stays off for now.</p>
          ) : (
            <>
              <p class="muted" id="dictation-turn-on-needs">
                {model === null
                  ? "Dictation can be turned on once a speech model is on this computer."
                  : "The shortcut is " + shortcutWords(settings.shortcut) + "; you can change it in Settings later."}
              </p>
              <div class="controls">
                <button type="button" class={model === null ? undefined : "primary"} disabled={turningOn || model === null} aria-describedby="dictation-turn-on-needs"
                        onClick={() => void turnOn()}>
                  {turningOn ? "Turning on\u2026" : "Turn on dictation"}
                </button>
              </div>
            </>
          )}
        </div>
        <p class="muted setup-hint" role="status" aria-label="What comes next">{hint}</p>
        <div class="controls">
          {later ? (
            <button type="button" class="primary" disabled={!ready || finishing} onClick={() => void finish(finishWithoutDictation)}>
              {finishing ? "Finishing\u2026" : "Start using vantiro log"}
            </button>
          ) : (
            <button type="button" class="primary" disabled={!ready} onClick={() => onStep(3)}>Continue</button>
          )}
          <button type="button" disabled={finishing} onClick={onBack}>Back</button>
        </div>
      </section>
    );
  }

  let hint = "Everything is ready.";
  const waiting = libraryHint(library);
  if (!tried) hint = "Try one dictation first.";
  else if (waiting !== null) hint = waiting;
  const busy = toggling || take.phase === "working";
  return (
    <>
      <section class="card" aria-labelledby="dictation-try-heading">
        <h2 id="dictation-try-heading">Try a dictation</h2>
        {noDesktop && <NoDesktop onOther={onOther} />}
        <p>{settings === null ? "" : howTo(settings)} Or use the button here: it starts listening, and a second press stops.</p>
        <div class="controls">
          <button type="button" class="primary" disabled={busy || noDesktop} onClick={() => void toggle()}>
            {take.phase === "listening" ? "Stop and transcribe" : take.phase === "working" ? "Transcribing\u2026" : "Start a test dictation"}
          </button>
        </div>
        <div class={"dictation-try " + take.phase} role="status" aria-label="Test dictation">
          {take.phase === "idle" && (tried ? "You have tried dictation before; you can finish now or try again." : "Nothing heard yet.")}
          {take.phase === "listening" && "Listening\u2026 say a sentence."}
          {take.phase === "working" && "Turning your speech into text\u2026"}
          {take.phase === "heard" && <><strong>Dictation works.</strong> vantiro log heard: {"\u201c"}{take.text}{"\u201d"}</>}
          {take.phase === "failed" && take.text}
        </div>
      </section>
      <FinishCard hint={hint} ready={tried && library.phase === "ready"} finishing={finishing}
                  onFinish={() => void finish(complete)} onBack={() => onStep(2)} />
    </>
  );
}
