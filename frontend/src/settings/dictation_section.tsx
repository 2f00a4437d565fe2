// Dictation: on or off, the shortcut (captured from the keys pressed), hold or press-to-toggle,
// the microphone (shared with recordings) and the language, each stored as it changes. The back end
// checks the shortcut rules on save; its refusal is shown as it comes. The shortcuts are bound
// after the save has answered: one another program holds is told by a dictation error naming it.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { AudioDevice, RecordingPreferences } from "../bridge/commands";
import type { DictationMode, DictationSettings } from "../bridge/dictation_commands";
import "../bridge/dictation_commands";
import { DevicePicker, preferredChoice } from "../recording/device_picker";
import { inAppWindow } from "../ui/app_window";
import { type Notice, NoticeBar } from "../ui/notice";
import { markOf, SaveMark, useAutosave } from "./autosave";
import { DictationTextChain } from "./dictation_text_chain";
import { ShortcutCapture, shortcutWords } from "./shortcut_capture";

const LANGUAGES: { value: string; label: string }[] = [
  { value: "auto", label: "Detect automatically" },
  { value: "en", label: "English" },
  { value: "de", label: "German" },
];

const MODES: { value: DictationMode; label: string; detail: string }[] = [
  { value: "hold", label: "Hold to talk", detail: "Dictate while you hold the shortcut down." },
  { value: "toggle", label: "Press to start and stop", detail: "Press once to start dictating and again to stop." },
];

// Whether a dictation error is about one of these settings' shortcuts (another program holds it).
function namesShortcut(message: string, s: DictationSettings): boolean {
  return [s.shortcut, s.pasteLastShortcut, s.editShortcut].some((k) => k.trim() !== "" && message.includes(k.trim()));
}

// What dictation does now, in one sentence, from the stored settings.
function summary(s: DictationSettings): string {
  if (!s.enabled) return "Dictation is off. Turn it on to type by voice into any app with a shortcut.";
  return s.mode === "hold"
    ? `Dictation is on: hold ${shortcutWords(s.shortcut)} and speak, and the text is typed where your cursor is.`
    : `Dictation is on: press ${shortcutWords(s.shortcut)} to start speaking and again to stop; the text is typed where your cursor is.`;
}

function ShortcutField({ value, onChange, disabled }: { value: string; onChange: (v: string) => void; disabled: boolean }) {
  const [capturing, setCapturing] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);

  // Listening starts with the render that says so: a plain effect would wait for the next frame,
  // and keys pressed as soon as "Press the keys" shows would be missed.
  useLayoutEffect(() => {
    if (!capturing) return;
    const capture = new ShortcutCapture();
    // Keys let go after the end still arrive until the listeners are gone.
    let finished = false;
    const finish = (shortcut: string | null) => {
      finished = true;
      setCapturing(false);
      if (shortcut !== null) onChange(shortcut);
      button.current?.focus();
    };
    const down = (e: KeyboardEvent) => {
      if (finished) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat) return;
      if (e.code === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) return finish(null);
      const step = capture.down(e.code, e.key);
      if (step.kind === "done") finish(step.shortcut);
      else if (step.kind === "unusable") setProblem(`${step.key} cannot be part of a shortcut. Try another key.`);
    };
    const up = (e: KeyboardEvent) => {
      if (finished) return;
      e.preventDefault();
      e.stopPropagation();
      const step = capture.up(e.code);
      if (step.kind === "done") finish(step.shortcut);
    };
    addEventListener("keydown", down, true);
    addEventListener("keyup", up, true);
    return () => {
      removeEventListener("keydown", down, true);
      removeEventListener("keyup", up, true);
    };
  }, [capturing]);

  const start = () => {
    setProblem(null);
    setCapturing(true);
  };

  return (
    <div class="field">
      <span class="field-label" id="dictation-shortcut-label">Shortcut</span>
      <div class="shortcut-row">
        <output class={"shortcut-keys" + (capturing ? " listening" : "")} aria-labelledby="dictation-shortcut-label"
                aria-live="polite">
          {capturing ? "Press the keys\u2026" : value.trim() === "" ? "None" : shortcutWords(value)}
        </output>
        <button type="button" ref={button} disabled={disabled} onClick={capturing ? () => setCapturing(false) : start}>
          {capturing ? "Cancel" : "Change shortcut"}
        </button>
      </div>
      {problem !== null && <p class="field-problem" role="alert">{problem}</p>}
      <p class="muted">
        {capturing
          ? "Press the keys together, then let go. Esc stops without a change."
          : "Use Ctrl, Alt or Super, alone or with another key, or a function key such as F13."}
      </p>
    </div>
  );
}

export function DictationSection({ events }: { events: EventStream }) {
  const [stored, setStored] = useState<DictationSettings | null>(null);
  const [form, setForm] = useState<DictationSettings | null>(null);
  const [mics, setMics] = useState<AudioDevice[] | null>(null);
  const [recording, setRecording] = useState<RecordingPreferences | null>(null);
  const [mic, setMic] = useState("");
  const [notice, setNotice] = useState<Notice | null>(null);
  // The global shortcuts could not be installed (no X server for them).
  const [noShortcuts, setNoShortcuts] = useState(false);
  // The dictation errors since the last save; those that name a shortcut of the form are shown.
  const [dictationErrors, setDictationErrors] = useState<string[]>([]);

  useEffect(() => events.on("dictation-needs-permission", () => setNoShortcuts(true)), [events]);
  useEffect(() => events.on("dictation-error", (message) =>
    setDictationErrors((seen) => (seen.includes(message) ? seen : [...seen, message]))), [events]);

  useEffect(() => {
    invoke("dictation_get_settings").then((s) => {
      setStored(s);
      setForm(s);
      // Dictation on without a hotkey thread: the shortcuts could not be installed when it started.
      if (s.enabled) {
        invoke("dictation_hotkey_running").then((running) => {
          if (!running) setNoShortcuts(true);
        }, () => {
          // the page keeps listening for the event instead
        });
      }
    }, (error) => setNotice({ kind: "error", text: "Could not read the dictation settings: " + messageOf(error) }));
    Promise.all([invoke("get_recording_preferences"), invoke("get_audio_devices")]).then(([p, devices]) => {
      const inputs = devices.filter((d) => d.device_type === "Input");
      setRecording(p);
      setMics(inputs);
      setMic(preferredChoice(inputs, p.preferred_mic_device));
    }, (error) => {
      setMics([]);
      setNotice({ kind: "error", text: "Could not list the microphones: " + messageOf(error) });
    });
  }, []);

  const saver = useAutosave(async (settingsInput: DictationSettings) => {
    setDictationErrors([]);
    setStored(await invoke("dictation_save_settings", { settingsInput }));
  });
  // The microphone is the recordings' one: only that field of their preferences changes.
  const micSaver = useAutosave(async (chosen: string) => {
    const preferences = { ...(await invoke("get_recording_preferences")), preferred_mic_device: chosen === "" ? null : chosen };
    await invoke("set_recording_preferences", { preferences });
    setRecording(preferences);
  });

  const formRef = useRef(form);
  formRef.current = form;
  const change = (patch: Partial<DictationSettings>) => {
    if (!formRef.current) return;
    const next = { ...formRef.current, ...patch };
    formRef.current = next;
    setForm(next);
    saver.now(next);
  };
  const chooseMic = (chosen: string) => {
    setMic(chosen);
    micSaver.now(chosen);
  };
  const saveState = markOf(saver, micSaver);

  return (
    <section class="card" aria-labelledby="dictation-heading">
      <h2 id="dictation-heading">Dictation</h2>
      <SaveMark state={saveState} />
      {stored !== null && <p class="dictation-summary" aria-label="Dictation now">{summary(stored)}</p>}
      {noShortcuts && (
        <p class="dictation-unavailable" role="status">
          The dictation shortcut could not be set up: global shortcuts need an X11 session (Xorg, or XWayland under
          Wayland), and this session has none. You can still start dictation from the tray menu.
        </p>
      )}
      {!noShortcuts && !inAppWindow() && (
        <p class="muted" role="note" aria-label="About shortcuts">
          Dictation shortcuts need a desktop session: they work when vantiro log runs on your desktop with its window,
          not when it runs headless.
        </p>
      )}
      {form !== null && dictationErrors.filter((message) => namesShortcut(message, form)).map((message) => (
        <p key={message} class="dictation-unavailable" role="alert">{message}</p>
      ))}
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Dictation notice" />
      {form === null ? (
        notice === null && <p class="muted">Reading the dictation settings{"\u2026"}</p>
      ) : (
        <form onSubmit={(e) => e.preventDefault()}>
          <label class="check">
            <input type="checkbox" checked={form.enabled}
                   onChange={(e) => change({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
            Dictate with a shortcut in any app
          </label>
          <ShortcutField value={form.shortcut} onChange={(shortcut) => change({ shortcut })} disabled={false} />
          <fieldset class="choices">
            <legend>How the shortcut works</legend>
            {MODES.map((m) => (
              <label key={m.value} class="choice">
                <input type="radio" name="dictation-mode" value={m.value} checked={form.mode === m.value}
                       onChange={() => change({ mode: m.value })} />
                <span>
                  <span>{m.label}</span>
                  <span class="muted">{m.detail}</span>
                </span>
              </label>
            ))}
          </fieldset>
          <div class="dictation-pickers">
            <div class="field">
              <DevicePicker id="dictation-mic" label="Microphone" devices={mics} value={mic} disabled={recording === null}
                            onChange={chooseMic} />
              <p class="muted">Recordings use the same microphone.</p>
            </div>
            <div class="field">
              <label for="dictation-language">Language</label>
              <select id="dictation-language" value={form.language}
                      onChange={(e) => change({ language: (e.currentTarget as HTMLSelectElement).value })}>
                {LANGUAGES.map((l) => <option key={l.value} value={l.value}>{l.label}</option>)}
                {!LANGUAGES.some((l) => l.value === form.language) && <option value={form.language}>{form.language}</option>}
              </select>
            </div>
          </div>
          <DictationTextChain form={form} change={change} />
        </form>
      )}
    </section>
  );
}
