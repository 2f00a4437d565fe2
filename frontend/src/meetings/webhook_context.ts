// What a meeting sent by hand tells its webhooks about the scheduling service: the appointment it
// is linked to with its participants as the attendees, and the connected account as the host.
import { invoke } from "../bridge/client";
import "../bridge/meetings_commands";
import "../bridge/vantiro_commands";
import { appointmentOf } from "./meeting_links";

export interface WebhookContext {
  appointmentId: string | null;
  attendeeNames: string[];
  hostEmail: string | null;
  hostName: string | null;
}

export async function webhookContext(meetingId: string, participants: string[]): Promise<WebhookContext> {
  const [status, meetings] = await Promise.all([invoke("vantiro_get_status").catch(() => null), invoke("api_get_meetings")]);
  const appointmentId = appointmentOf(meetings.find((m) => m.id === meetingId)?.calendar_event_key ?? null);
  return {
    appointmentId,
    attendeeNames: appointmentId === null ? [] : participants,
    hostEmail: status?.connected ? status.userEmail : null,
    hostName: status?.connected ? status.userName : null,
  };
}
