// The embedded module commands, the web sign-in of the module pages and the badge event, added to
// the bridge's tables of command signatures and event payloads.

type NoArgs = Record<string, never>;

export type ModuleId = "calendar" | "inbox" | "chat" | "time";

// Where a module's page lies, in CSS pixels of this page.
export interface ModuleBounds {
  x: number;
  y: number;
  width: number;
  height: number;
  viewportHeight: number;
}

export interface ModuleBadges {
  inbox: number;
  chat: number;
  inboxAvailable: boolean | null;
  chatAvailable: boolean | null;
  timeAvailable: boolean | null;
  calendarAvailable: boolean | null;
  needsWebLogin: boolean;
}

declare module "./commands" {
  interface Commands {
    vantiro_modules_prewarm: { args: NoArgs; result: null };
    vantiro_module_show: { args: { module: ModuleId; bounds: ModuleBounds }; result: null };
    vantiro_module_set_bounds: { args: { module: ModuleId; bounds: ModuleBounds }; result: null };
    vantiro_module_hide_all: { args: NoArgs; result: null };
    vantiro_module_set_theme: { args: { dark: boolean }; result: null };
    vantiro_module_badges: { args: NoArgs; result: ModuleBadges };
    vantiro_module_open_path: { args: { module: ModuleId; path: string }; result: null };
    vantiro_web_sign_in: { args: NoArgs; result: null };
  }
}

// A meeting a module page hands to the recorder.
export interface StartNotesRequest {
  title: string;
  eventKey: string | null;
  appointmentId: string | null;
  startTime: string | null;
  endTime: string | null;
  attendeeNames: string[];
  meetingLink: string | null;
}

declare module "./events" {
  interface Events {
    "vantiro-module-badges": ModuleBadges;
    "vantiro-start-notes": StartNotesRequest;
  }
}
