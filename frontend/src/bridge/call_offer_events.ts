// A meeting app that began using the microphone while nothing records or dictates.
import "./commands";

export interface DetectedMeetingApp {
  app_key: string;
  app_name: string;
  browser: boolean;
}

declare module "./events" {
  interface Events {
    "meeting-call-detected": DetectedMeetingApp;
    // The offer was declined, a recording started, or the app left the microphone.
    "meeting-call-offer-closed": { app_key: string };
  }
}

declare module "./commands" {
  interface Commands {
    // The offer still open, for a page that opens after it came.
    get_meeting_call_offer: { args: Record<string, never>; result: DetectedMeetingApp | null };
    dismiss_meeting_call_offer: { args: Record<string, never>; result: null };
  }
}
