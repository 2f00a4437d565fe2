// What the start found damaged: the meeting library that could not be opened, and the settings
// files that were set aside and reset.
import "./commands";

type NoArgs = Record<string, never>;

export interface LibraryNotice {
  // damaged and empty files were moved aside; an unopened one was left where it is.
  problem: "damaged" | "empty" | "unopened";
  reason: string;
  file: string;
  keptAs: string | null;
}

export interface ResetFile {
  file: string;
  keptAs: string;
}

// The key file that protected the stored keys could not be read and was replaced: `keys` are the
// stored keys it protected, as "summary:<provider>" or "transcription:<provider>".
export interface KeysLost {
  file: string;
  keptAs: string;
  keys: string[];
}

// An import the program was ended in before its meeting was stored; `sourcePath` is null when its
// file is no longer there.
export interface UnfinishedImport {
  title: string;
  sourcePath: string | null;
}

export interface StartupNotice {
  library: LibraryNotice | null;
  // Each reset file is answered once, and so is a replaced key file.
  settingsReset: ResetFile[];
  keysLost: KeysLost | null;
  importsUnfinished: UnfinishedImport[];
}

declare module "./commands" {
  interface Commands {
    take_startup_notice: { args: NoArgs; result: StartupNotice };
  }
}
