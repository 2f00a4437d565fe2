// A meeting app that began using the microphone while nothing records or dictates.
export interface DetectedMeetingApp {
  app_key: string;
  app_name: string;
  browser: boolean;
}

declare module "./events" {
  interface Events {
    "meeting-call-detected": DetectedMeetingApp;
  }
}
