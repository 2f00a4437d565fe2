// The dictation settings commands, added to the bridge's table of command signatures.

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

declare module "./commands" {
  interface Commands {
    dictation_get_settings: { args: NoArgs; result: DictationSettings };
    dictation_save_settings: { args: { settingsInput: DictationSettings }; result: DictationSettings };
  }
}
