// A recording started for a calendar meeting: started the way the recorder starts one, titled
// after the meeting, and remembered (in this origin's storage) so that every page can tell that a
// recording started and the recorder can tell which calendar event started it.
import { invoke } from "../bridge/client";
import "../bridge/vantiro_commands";

const KEY = "vantiro-calendar-recording";

export interface CalendarRecording {
  title: string;
  // true when the meeting's start began it without a click
  automatic: boolean;
  startedAt: string;
  // the "Recording started" notice was dismissed
  seen: boolean;
}

export function calendarRecording(): CalendarRecording | null {
  try {
    const raw = localStorage.getItem(KEY);
    if (raw === null) return null;
    const value = JSON.parse(raw) as CalendarRecording;
    return typeof value?.title === "string" ? value : null;
  } catch {
    return null;
  }
}

export function markCalendarRecordingSeen() {
  const current = calendarRecording();
  if (current) localStorage.setItem(KEY, JSON.stringify({ ...current, seen: true }));
}

export function forgetCalendarRecording() {
  localStorage.removeItem(KEY);
}

// Starts a recording titled after `meeting` on the recorder's preferred devices, ending by itself
// after a minute of silence once the meeting's scheduled end has passed; false when one runs
// already (nothing is started then). Throws the back end's error text.
export async function startCalendarRecording(meeting: { title: string; endTime?: string | null }, automatic: boolean): Promise<boolean> {
  const state = await invoke("get_recording_state");
  if (state.is_recording) return false;
  await invoke("start_recording_with_devices_and_meeting", { micDeviceName: null, systemDeviceName: null, meetingName: meeting.title });
  const record: CalendarRecording = { title: meeting.title, automatic, startedAt: new Date().toISOString(), seen: false };
  localStorage.setItem(KEY, JSON.stringify(record));
  if (meeting.endTime) {
    try {
      await invoke("auto_stop_set_scheduled_end", { endTime: meeting.endTime });
    } catch (error) {
      // The recording runs on; only the rule for the scheduled end is missing.
      console.warn("The meeting's scheduled end was not set:", error);
    }
  }
  return true;
}
