// The dictation commands and events: the settings page's and the overlay window's.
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

declare module "./commands" {
  interface Commands {
    dictation_get_settings: { args: NoArgs; result: DictationSettings };
    dictation_save_settings: { args: { settingsInput: DictationSettings }; result: DictationSettings };
    dictation_status: { args: NoArgs; result: DictationStatus | null };
    dictation_cancel: { args: NoArgs; result: null };
    dictation_copy: { args: { text: string }; result: null };
    dictation_dismiss: { args: NoArgs; result: null };
  }
}

declare module "./events" {
  interface Events {
    "dictation-status": DictationStatus;
    "dictation-level": number;
    "dictation-partial": string;
  }
}
