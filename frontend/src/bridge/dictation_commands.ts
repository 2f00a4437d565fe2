// The dictation commands and events the overlay window follows.
import "./commands";
import "./events";

type NoArgs = Record<string, never>;

export type DictationState = "idle" | "starting" | "listening" | "working" | "result" | "error";

export interface DictationStatus {
  state: DictationState;
  startedAt?: number;
  mode?: "hold" | "toggle";
  editing?: boolean;
  text?: string;
  message?: string;
  notice?: string | null;
  delivery?: "pasted" | "copied" | "manual";
}

declare module "./commands" {
  interface Commands {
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
