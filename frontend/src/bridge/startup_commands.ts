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

// A settings file whose content, or one value in it, could not be read: it was left as it is.
export interface UnreadableFile {
  file: string;
  reason: string;
}

// The key file that protected the stored keys could not be read and was replaced: `keys` are the
// stored keys it protected, as "summary:<provider>", "transcription:<provider>" or
// "webhook:<label>" (a webhook whose signing secret must be entered again). With only webhook
// secrets unreadable, `file` is "webhooks.json" and `keptAs` null.
export interface KeysLost {
  file: string;
  keptAs: string | null;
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
  // Each unreadable file is answered once.
  settingsUnreadable: UnreadableFile[];
  keysLost: KeysLost | null;
  importsUnfinished: UnfinishedImport[];
  // Folders in the recordings folder that look like an unfinished recording or import but that the
  // library does not record as the program's (or that hold other files): left as they are.
  foldersLeft: string[];
}

declare module "./commands" {
  interface Commands {
    take_startup_notice: { args: NoArgs; result: StartupNotice };
  }
}
