// Set-up for dictation only: a speech model on this computer, dictation turned on, then one
// dictation tried (by its shortcut or the button here), which the dictation settings remember so
// that set-up can be finished. Without a desktop session for the shortcut the road says why it
// cannot be tried and offers the others.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { DictationSettings, DictationStatus } from "../bridge/dictation_commands";
import "../bridge/dictation_commands";
import type { EventStream } from "../bridge/event_stream";
import { shortcutWords } from "../settings/shortcut_capture";
import { speechModelName } from "../settings/speech_model_names";
import { isAvailable, type SpeechModels, useSpeechModels } from "../settings/speech_models";
import { available, ModelDownload, PARAKEET_MODEL } from "./meetings_road";
import type { Road } from "./setup_progress";
import { FinishCard, type Library, libraryHint, type RoadEnds, SUMMARY_MODEL, useFinish } from "./setup_parts";

const FINISH_DICTATING_FIRST = "Finish dictating before changing preferences";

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

function NoDesktop({ onOther }: { onOther: (road: Road) => void }) {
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
  const { finishing, finish } = useFinish(ends);
  const stepRef = useRef(step);
  stepRef.current = step;

  const checkDesktop = async () => {
    if (!(await invoke("dictation_hotkey_running"))) setNoDesktop(true);
  };

  useEffect(() => events.on("dictation-needs-permission", () => setNoDesktop(true)), [events]);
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
    const ready = on && model !== null && !noDesktop;
    let hint = "Next, try one dictation.";
    if (noDesktop) hint = "Dictation cannot be tried in this session.";
    else if (model === null) hint = "Download the speech model first.";
    else if (!on) hint = "Turn dictation on first.";
    return (
      <section class="card" aria-labelledby="dictation-setup-heading">
        <h2 id="dictation-setup-heading">Turn on dictation</h2>
        <p>Dictation types what you say into the app you are working in. It listens only while you use its shortcut.</p>
        {noDesktop && <NoDesktop onOther={onOther} />}
        <div class="setup-item">
          <h3>Speech model</h3>
          {parakeet.models === null && whisper.models === null ? (
            <p class="muted" role="status">Looking for the models{"\u2026"}</p>
          ) : modelName !== null ? (
            <p class="ok" role="status" aria-label="Speech model">{modelName} is on this computer and turns your speech into text.</p>
          ) : (
            <>
              <p class="muted">Dictation turns speech into text on this computer, with this model.</p>
              <div class="model-download"><ModelDownload engine="parakeet" id={PARAKEET_MODEL} state={parakeet} /></div>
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
          ) : (
            <>
              <p class="muted">The shortcut is {shortcutWords(settings.shortcut)}; you can change it in Settings later.</p>
              <div class="controls">
                <button type="button" class="primary" disabled={turningOn} onClick={() => void turnOn()}>
                  {turningOn ? "Turning on\u2026" : "Turn on dictation"}
                </button>
              </div>
            </>
          )}
        </div>
        <p class="muted setup-hint">{hint}</p>
        <div class="controls">
          <button type="button" class="primary" disabled={!ready} onClick={() => onStep(3)}>Continue</button>
          <button type="button" onClick={onBack}>Back</button>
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
