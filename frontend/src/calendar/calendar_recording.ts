// A recording started for a calendar meeting: started the way the recorder starts one, titled
// after the meeting, and remembered (in this origin's storage) so that every page can tell that a
// recording started and the recorder can tell which calendar event started it. The meeting the
// stop saves is linked to that calendar event and given its attendees as its people.
import { invoke } from "../bridge/client";
import "../bridge/vantiro_commands";
import "../bridge/meeting_edit_commands";
import "../bridge/meetings_commands";
import "../bridge/settings_commands";
import { meetingOfFolder } from "../recording/held_notes";

const KEY = "vantiro-calendar-recording";

export interface CalendarRecording {
  title: string;
  // true when the meeting's start began it without a click
  automatic: boolean;
  startedAt: string;
  // the "Recording started" notice was dismissed
  seen: boolean;
  // The calendar event, its call link and attendees, for the meeting the recording becomes.
  eventKey?: string | null;
  meetingLink?: string | null;
  attendeeNames?: string[];
}

// The calendar meeting a recording is started for.
export interface CalendarMeeting {
  title: string;
  endTime?: string | null;
  eventKey?: string | null;
  appointmentId?: string | null;
  meetingLink?: string | null;
  attendeeNames?: string[];
}

// The key a meeting is linked to its calendar event by: the appointment's, when it is one.
export function calendarKeyOf(meeting: CalendarMeeting): string | null {
  const appointment = meeting.appointmentId?.trim() ?? "";
  return appointment !== "" ? "appointment:" + appointment : meeting.eventKey ?? null;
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
export async function startCalendarRecording(meeting: CalendarMeeting, automatic: boolean): Promise<boolean> {
  const state = await invoke("get_recording_state");
  if (state.is_recording) return false;
  await invoke("start_recording_with_devices_and_meeting", { micDeviceName: null, systemDeviceName: null, meetingName: meeting.title });
  const record: CalendarRecording = {
    title: meeting.title,
    automatic,
    startedAt: new Date().toISOString(),
    seen: false,
    eventKey: calendarKeyOf(meeting),
    meetingLink: meeting.meetingLink ?? null,
    attendeeNames: meeting.attendeeNames ?? [],
  };
  localStorage.setItem(KEY, JSON.stringify(record));
  // A meeting that began by itself: the speech engine hears its title and who attends.
  if (automatic) {
    const context = [meeting.title, ...record.attendeeNames!].map((n) => n.trim()).filter((n) => n !== "").join(", ");
    try {
      await invoke("transcription_set_context_bias", { context });
    } catch (error) {
      console.warn("The meeting's names were not given to the speech engine:", error);
    }
  }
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

// Links the meeting a calendar recording became to its calendar event, and names its attendees as
// the meeting's people (a list the person already filled in is kept). Throws the back end's text.
export async function linkCalendarMeeting(record: CalendarRecording, meetingId: string): Promise<void> {
  const eventKey = record.eventKey?.trim() ?? "";
  if (eventKey !== "")
    await invoke("api_set_meeting_calendar_event", { meetingId, eventKey, meetingLink: record.meetingLink ?? null });
  const names = (record.attendeeNames ?? []).map((n) => n.trim()).filter((n) => n !== "");
  if (names.length === 0) return;
  const stored = await invoke("api_get_meeting_metadata", { meetingId });
  if (stored.participants.length === 0) await invoke("api_set_meeting_participants", { meetingId, participants: names });
}

// The same for a recording stopped while no recorder page was open: its meeting is found by the
// recording's folder, where the back end stored it before announcing the stop.
export async function linkStoppedCalendarRecording(record: CalendarRecording, folder: string): Promise<void> {
  const began = Date.parse(record.startedAt);
  const meetingId = await meetingOfFolder(folder, Number.isNaN(began) ? null : began);
  if (meetingId !== null) await linkCalendarMeeting(record, meetingId);
}
