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

export interface StartupNotice {
  library: LibraryNotice | null;
  // Each reset file is answered once.
  settingsReset: ResetFile[];
}

declare module "./commands" {
  interface Commands {
    take_startup_notice: { args: NoArgs; result: StartupNotice };
  }
}
