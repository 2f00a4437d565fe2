// The dictation commands and events: the settings page's and the overlay window's, and the
// suspension of the dictation shortcuts while a meeting records, which every page's header does.
import { invoke } from "./client";
import "./commands";
import "./events";

type NoArgs = Record<string, never>;

export type DictationMode = "hold" | "toggle";
export type SpeechEngine = "automatic" | "apple";
export type DictationCleanup = "none" | "light" | "medium";
export type DictationTone = "natural" | "casual" | "formal";

// The stored dictation preferences, all nineteen keys.
export interface DictationSettings {
  enabled: boolean;
  shortcut: string;
  autoInsert: boolean;
  sound: boolean;
  mode: DictationMode;
  engine: SpeechEngine;
  language: string;
  saveHistory: boolean;
  learnCorrections: boolean;
  keepClipboard: boolean;
  voiceCommands: boolean;
  cleanup: DictationCleanup;
  styles: Record<string, DictationTone>;
  audioVocabularyBoost: boolean;
  onboardingComplete: boolean;
  streaming: boolean;
  keepMicReady: boolean;
  pasteLastShortcut: string;
  editShortcut: string;
}

// One finished dictation as the history keeps it.
export interface DictationEntry {
  id: string;
  createdAt: string;
  rawText: string;
  text: string;
  durationSeconds: number;
  transcribeMs: number;
  appName: string;
  language: string;
}

// A phrase as heard and the text written in its place; learned ones come from the user's edits.
export interface DictationReplacement {
  id: string;
  heard: string;
  corrected: string;
  learned: boolean;
}

// The history (newest first) and the replacements (in the order they were added).
export interface DictationWorkspace {
  entries: DictationEntry[];
  replacements: DictationReplacement[];
}

export type DictationState = "idle" | "starting" | "listening" | "working" | "result" | "error";

export interface DictationStatus {
  state: DictationState;
  startedAt?: number;
  mode?: DictationMode;
  editing?: boolean;
  text?: string;
  message?: string;
  notice?: string | null;
  delivery?: "pasted" | "copied" | "manual";
}

// What dictation can do on this platform.
export interface DictationCapabilities {
  appleSpeech: boolean;
  correctionWatcher: boolean;
  clipboardRestore: boolean;
  safePaste: boolean;
  // The transcription language preference, empty when none is set.
  language: string;
  // Whether this session has a desktop the shortcut and the typing can work in.
  typingDesktop?: boolean;
}

declare module "./commands" {
  interface Commands {
    dictation_get_settings: { args: NoArgs; result: DictationSettings };
    dictation_save_settings: { args: { settingsInput: DictationSettings }; result: DictationSettings };
    dictation_status: { args: NoArgs; result: DictationStatus };
    // Starts a take, or finishes the running one (as the shortcut and the tray do).
    dictation_toggle: { args: NoArgs; result: null };
    dictation_cancel: { args: NoArgs; result: null };
    dictation_copy: { args: { text: string }; result: null };
    dictation_dismiss: { args: NoArgs; result: null };
    dictation_capabilities: { args: NoArgs; result: DictationCapabilities };
    // Always refused here: the system speech settings exist only on macOS.
    dictation_speech_settings: { args: NoArgs; result: null };
    dictation_history: { args: NoArgs; result: DictationWorkspace };
    dictation_edit_history: { args: { id: string; text?: string | null; restore: boolean }; result: null };
    dictation_delete_history: { args: { id?: string | null }; result: null };
    dictation_restore_history: { args: { entry: DictationEntry }; result: null };
    dictation_save_replacement: { args: { heard: string; corrected: string }; result: null };
    dictation_delete_replacement: { args: { id: string }; result: null };
    dictation_suspend_shortcut: { args: NoArgs; result: null };
    dictation_resume_shortcut: { args: NoArgs; result: null };
    // The hotkey thread runs: there are shortcuts to suspend, and with dictation on they could be installed.
    dictation_hotkey_running: { args: NoArgs; result: boolean };
  }
}

declare module "./events" {
  interface Events {
    "dictation-status": DictationStatus;
    "dictation-level": number;
    "dictation-partial": string;
    "dictation-history-changed": null;
    "dictation-needs-permission": null;
    "dictation-error": string;
  }
}

// Set while this program's shortcuts are suspended for a recording; kept across pages, so that
// the page open when the recording ends gives them back even when another page took them.
const SUSPENDED_KEY = "dictationShortcutSuspended";

// Suspends the dictation shortcuts when a recording is seen to run (also by a page opened during
// it) and gives them back when it has ended. `before` is what this page saw last (null: nothing
// yet). Both commands may be sent again safely; a failure leaves things as they are, unsaid.
export function followRecordingForDictation(before: boolean | null, recording: boolean): void {
  if (recording === before) return;
  if (recording) {
    // Marked before asking, so that an end seen meanwhile (here or on another page) gives them back.
    localStorage.setItem(SUSPENDED_KEY, "1");
    invoke("dictation_hotkey_running")
      .then((running) => (running ? invoke("dictation_suspend_shortcut") : null))
      .then(() => {
        // The recording ended while the shortcuts were being suspended: its end found nothing to resume yet.
        if (localStorage.getItem(SUSPENDED_KEY) === null) return invoke("dictation_resume_shortcut");
      })
      .catch(() => {
        // the header's next look at the recording does not ask again; the next recording does
      });
  } else if (localStorage.getItem(SUSPENDED_KEY) !== null) {
    localStorage.removeItem(SUSPENDED_KEY);
    invoke("dictation_resume_shortcut").catch(() => {
      // resuming answers null whatever it did; only a lost back end gets here
    });
  }
}
