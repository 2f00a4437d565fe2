// The scheduling-service account, calendar, scheduler and search commands, and the meeting
// announcements, added to the bridge's tables of command signatures and event payloads.

type NoArgs = Record<string, never>;

export interface VantiroStatus {
  connected: boolean;
  userEmail: string | null;
  userName: string | null;
  error: string | null;
}

// The fields an upcoming meeting and a meeting announcement share.
interface MeetingFields {
  eventKey: string;
  appointmentId: string | null;
  title: string;
  startTime: string;
  endTime: string;
  attendeeNames: string[];
  origin: string;
}

export interface UpcomingMeeting extends MeetingFields {
  minutesUntilStart: number;
  isCurrent: boolean;
  coveredByNotetaker: boolean;
}

export interface MeetingEvent extends MeetingFields {
  eventType: string;
}

export interface CalendarPerson {
  id: string;
  name: string;
  email: string | null;
  photoUrl: string | null;
}

export interface CalendarScopes {
  meId: string;
  people: CalendarPerson[];
}

export interface CalendarEventView {
  eventKey: string;
  appointmentId: string | null;
  title: string;
  start: string;
  end: string;
  attendees: { name: string; email: string | null }[];
  origin: string;
  allDay: boolean;
  meetingLink: string | null;
  ownerUserId: string | null;
  ownerName: string | null;
}

export interface ContactHit {
  id: string;
  name: string;
  email: string | null;
  phone: string | null;
  company: string | null;
  nextAppointment: unknown;
}

export interface ConversationHit {
  source: string;
  id: string;
  contactName: string | null;
  lastMessagePreview: string | null;
  lastMessageAt: string | null;
  unreadCount: number;
  lastMessageDirection: string | null;
}

export interface SyncTranscriptionResult {
  ok: boolean;
  refused: boolean;
  message: string | null;
}

declare module "./commands" {
  interface Commands {
    vantiro_get_status: { args: NoArgs; result: VantiroStatus };
    vantiro_is_connected: { args: NoArgs; result: boolean };
    vantiro_get_auto_start: { args: NoArgs; result: boolean };
    vantiro_set_auto_start: { args: { enabled: boolean }; result: null };
    vantiro_get_appointments_in_range: {
      args: { daysBack?: number | null; daysAhead?: number | null };
      result: UpcomingMeeting[];
    };
    vantiro_refresh_appointments: { args: NoArgs; result: UpcomingMeeting[] };
    vantiro_get_todays_appointments: { args: NoArgs; result: UpcomingMeeting[] };
    vantiro_start_scheduler: { args: NoArgs; result: null };
    vantiro_stop_scheduler: { args: NoArgs; result: null };
    vantiro_is_scheduler_running: { args: NoArgs; result: boolean };
    vantiro_get_calendar_scopes: { args: NoArgs; result: CalendarScopes };
    vantiro_get_calendar_events: {
      args: { start: string; end: string; userIds: string[]; people?: { id: string; name: string }[] | null };
      result: CalendarEventView[];
    };
    vantiro_search_contacts: { args: { query: string }; result: ContactHit[] };
    vantiro_search_conversations: { args: { query: string }; result: ConversationHit[] };
    vantiro_sync_transcription: {
      args: {
        appointmentId: string;
        transcription?: string | null;
        summary?: string | null;
        actualStartAt?: string | null;
        actualEndAt?: string | null;
      };
      result: SyncTranscriptionResult;
    };
    open_external_url: { args: { url: string }; result: null };
  }
}

declare module "./events" {
  interface Events {
    "vantiro-appointments-updated": UpcomingMeeting[];
    "vantiro-meeting-approaching": MeetingEvent;
    "vantiro-meeting-starting": MeetingEvent;
    "vantiro-meeting-ending": MeetingEvent;
    "vantiro-calendar-meeting-prompt": MeetingEvent;
  }
}
