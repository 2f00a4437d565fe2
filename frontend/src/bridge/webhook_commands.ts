// The webhook commands of the settings page and the meeting page, added to the bridge's table of
// command signatures.

type NoArgs = Record<string, never>;

export interface WebhookHeader {
  name: string;
  value: string;
}

export interface WebhookIncludes {
  summary: boolean;
  transcript: boolean;
  segments: boolean;
  vantiroMetadata: boolean;
  actionItems: boolean;
}

// An endpoint as the back end answers it: the secret itself never comes back, only whether one is
// set. Sent back with `hasSecret` true and an empty `secret`, the stored secret is kept.
export interface WebhookEndpoint {
  id: string;
  label: string;
  url: string;
  enabled: boolean;
  secret: string;
  hasSecret: boolean;
  headers: WebhookHeader[];
  includes: WebhookIncludes;
  autoSend: boolean;
  // Its stored secret or a header value could not be read back: not sent until entered again.
  needsSecret?: boolean;
}

export interface WebhookDeliveryResult {
  endpointId: string;
  url: string;
  success: boolean;
  status: number | null;
  attempts: number;
  error: string | null;
  responseExcerpt: string | null;
}

export interface WebhookDispatchSummary {
  dispatched: boolean;
  results: WebhookDeliveryResult[];
}

declare module "./commands" {
  interface Commands {
    webhook_list: { args: NoArgs; result: WebhookEndpoint[] };
    webhook_save: { args: { endpoint: WebhookEndpoint }; result: WebhookEndpoint[] };
    webhook_delete: { args: { endpointId: string }; result: WebhookEndpoint[] };
    webhook_test: { args: { endpoint: WebhookEndpoint }; result: WebhookDeliveryResult };
    webhook_availability: { args: NoArgs; result: { enabled: boolean; autoSendCount: number; totalCount: number } };
    webhook_dispatch_meeting: {
      args: {
        meetingId: string;
        vantiro?: { appointmentId: string | null; attendeeNames: string[]; hostEmail: string | null; hostName: string | null } | null;
        onlyAutoSend?: boolean | null;
      };
      result: WebhookDispatchSummary;
    };
  }
}

export const DEFAULT_INCLUDES: WebhookIncludes = {
  summary: true,
  transcript: true,
  segments: false,
  vantiroMetadata: true,
  actionItems: true,
};

// What a delivery came to, in plain words.
export function deliveryWords(result: WebhookDeliveryResult): string {
  const tries = result.attempts === 1 ? "1 attempt" : result.attempts + " attempts";
  if (result.success) return "Delivered" + (result.status !== null ? " (" + statusWords(result.status) + ")" : "") + ", " + tries;
  const error = result.error ?? "";
  if (error.startsWith("Endpoint responded with HTTP ") && result.status !== null)
    return "Not delivered: the receiver answered " + statusWords(result.status) + " after " + tries;
  if (error.startsWith("Request failed: "))
    return "Not delivered: the receiver could not be reached after " + tries + " (" + error.slice("Request failed: ".length) + ")";
  return "Not delivered: " + error;
}

const REASONS: Record<number, string> = {
  200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 301: "Moved Permanently", 302: "Found",
  307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
  404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout", 413: "Content Too Large", 429: "Too Many Requests",
  500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout",
};

export function statusWords(status: number): string {
  const reason = REASONS[status];
  return reason ? status + " " + reason : "HTTP " + status;
}

// The host an address names, for short labels; the address itself when it does not parse.
export function hostOf(url: string): string {
  try {
    return new URL(url.trim()).host || url;
  } catch {
    return url;
  }
}
