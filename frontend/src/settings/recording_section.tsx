// Where recordings go and how they are made, as stored in the recording preferences; each change
// is stored as it is made. The folder is chosen in the desktop's folder dialog or typed.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { RecordingPreferences } from "../bridge/commands";
import "../bridge/settings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { SaveMark, useAutosave } from "./autosave";

const FORMATS: { value: string; label: string }[] = [
  { value: "mp4", label: "MP4 (AAC audio)" },
  { value: "wav", label: "WAV (uncompressed)" },
];

type Switch = "auto_save" | "auto_stop_on_silence" | "transcribe_microphone" | "transcribe_system_audio" | "offer_unscheduled_calls";

const SWITCHES: { key: Switch; label: string }[] = [
  { key: "auto_save", label: "Save the audio while recording" },
  { key: "auto_stop_on_silence", label: "Stop by itself after a long silence" },
  { key: "transcribe_microphone", label: "Transcribe my microphone" },
  { key: "transcribe_system_audio", label: "Transcribe the other side (system audio)" },
  { key: "offer_unscheduled_calls", label: "Offer to record calls that start in meeting apps" },
];

// The dialog plugin's answer where the program has no window to open a dialog over.
const NO_DIALOG = "No system dialog is available";
const NO_DIALOG_KEY = "vl-no-folder-dialog";

export function RecordingSection() {
  const [preferences, setPreferences] = useState<RecordingPreferences | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  // The folder recordings go to now, as last stored.
  const [stored, setStored] = useState<string | null>(null);
  const [dialog, setDialog] = useState(() => sessionStorage.getItem(NO_DIALOG_KEY) === null);
  const [choosing, setChoosing] = useState(false);
  const [dialogNote, setDialogNote] = useState<string | null>(null);
  const folderField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    invoke("get_recording_preferences").then((p) => {
      setPreferences(p);
      setStored(p.save_folder);
    }, (error) =>
      setNotice({ kind: "error", text: "Could not read the recording settings: " + messageOf(error) }),
    );
  }, []);

  // Only this section's fields go back; the rest (the microphone dictation chose) as stored now.
  const saver = useAutosave(async (p: RecordingPreferences) => {
    const { save_folder, file_format, auto_save, auto_stop_on_silence, transcribe_microphone, transcribe_system_audio,
            offer_unscheduled_calls } = p;
    const current = await invoke("get_recording_preferences");
    await invoke("set_recording_preferences", {
      preferences: { ...current, save_folder, file_format, auto_save, auto_stop_on_silence, transcribe_microphone,
                     transcribe_system_audio, offer_unscheduled_calls },
    });
    setStored(save_folder);
  });

  const change = (patch: Partial<RecordingPreferences>, typed = false) => {
    if (!preferences) return;
    const next = { ...preferences, ...patch };
    setPreferences(next);
    if (typed) saver.later(next);
    else saver.now(next);
  };

  const chooseDefaultFolder = async () => {
    try {
      change({ save_folder: await invoke("get_default_recordings_folder_path") });
    } catch (error) {
      setNotice({ kind: "error", text: "Could not find the default folder: " + messageOf(error) });
    }
  };

  const chooseFolder = async () => {
    if (!preferences) return;
    setChoosing(true);
    setDialogNote(null);
    try {
      const chosen = await invoke("plugin:dialog|open", {
        options: { title: "Choose the recordings folder", directory: true,
                   ...(preferences.save_folder !== "" ? { defaultPath: preferences.save_folder } : {}) },
      });
      if (typeof chosen === "string" && chosen !== "") change({ save_folder: chosen });
    } catch (error) {
      const text = messageOf(error);
      if (text.startsWith(NO_DIALOG)) {
        // A browser beside the program: the typed path is the way.
        sessionStorage.setItem(NO_DIALOG_KEY, "1");
        setDialog(false);
        setDialogNote("No folder chooser can open here. Type the folder's path instead.");
        folderField.current?.focus();
      } else {
        setNotice({ kind: "error", text: "The folder chooser did not open: " + text });
      }
    } finally {
      setChoosing(false);
    }
  };

  const openFolder = async () => {
    try {
      await saver.flush();
      await invoke("open_recordings_folder");
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
    }
  };

  const formats = preferences && !FORMATS.some((f) => f.value === preferences.file_format)
    ? [...FORMATS, { value: preferences.file_format, label: preferences.file_format }]
    : FORMATS;

  return (
    <section class="card" aria-labelledby="recordings-heading">
      <h2 id="recordings-heading">Recordings</h2>
      <SaveMark state={saver.state} />
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Recordings notice" />
      {preferences === null ? (
        <p class="muted">Reading the recording settings{"\u2026"}</p>
      ) : (
        <form onSubmit={(e) => { e.preventDefault(); void saver.flush(); }}>
          <div class="field">
            <label for="save-folder">Recordings folder</label>
            <input ref={folderField} id="save-folder" type="text" autocomplete="off" spellcheck={false}
                   value={preferences.save_folder} aria-describedby="save-folder-note"
                   onInput={(e) => change({ save_folder: (e.currentTarget as HTMLInputElement).value }, true)}
                   onBlur={() => void saver.flush()} />
            <p id="save-folder-note" class="muted field-note" role="status" aria-label="Recordings folder note">
              {saver.state.phase === "refused" && stored !== null && stored !== preferences.save_folder
                ? "Recordings still go to " + stored + "."
                : dialogNote}
            </p>
            <div class="controls">
              {dialog && (
                <button type="button" disabled={choosing} onClick={() => void chooseFolder()}>
                  {choosing ? "Choosing\u2026" : "Choose\u2026"}
                </button>
              )}
              <button type="button" class="quiet" onClick={() => void chooseDefaultFolder()}>Use the default folder</button>
              <button type="button" class="quiet" onClick={() => void openFolder()}>Open the recordings folder</button>
            </div>
          </div>
          <div class="field">
            <label for="file-format">Audio format</label>
            <select id="file-format" value={preferences.file_format}
                    onChange={(e) => change({ file_format: (e.currentTarget as HTMLSelectElement).value })}>
              {formats.map((f) => <option key={f.value} value={f.value}>{f.label}</option>)}
            </select>
          </div>
          <fieldset class="switches">
            <legend>While recording</legend>
            {SWITCHES.map((s) => (
              <label key={s.key} class="check">
                <input type="checkbox" checked={preferences[s.key]}
                       onChange={(e) => change({ [s.key]: (e.currentTarget as HTMLInputElement).checked })} />
                {s.label}
              </label>
            ))}
          </fieldset>
        </form>
      )}
    </section>
  );
}
