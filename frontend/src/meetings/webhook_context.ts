// What a meeting sent by hand tells its webhooks about the scheduling service: the connected
// account as the host. The back end adds the appointment the meeting is linked to and its
// participants as the attendees, as it does for the automatic send.
import { invoke } from "../bridge/client";
import "../bridge/vantiro_commands";

export interface WebhookContext {
  appointmentId: string | null;
  attendeeNames: string[];
  hostEmail: string | null;
  hostName: string | null;
}

export async function webhookContext(): Promise<WebhookContext> {
  const status = await invoke("vantiro_get_status").catch(() => null);
  return {
    appointmentId: null,
    attendeeNames: [],
    hostEmail: status?.connected ? status.userEmail : null,
    hostName: status?.connected ? status.userName : null,
  };
}
