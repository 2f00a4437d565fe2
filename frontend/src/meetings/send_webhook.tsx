// Sends this meeting to the user's webhooks by hand and shows what each receiver made of it. One of
// the meeting's tools once a webhook is switched on.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { deliveryWords, hostOf, type WebhookDeliveryResult, type WebhookEndpoint } from "../bridge/webhook_commands";
import "../bridge/webhook_commands";
import { webhookContext } from "./webhook_context";

export function SendWebhook({ meetingId }: { meetingId: string }) {
  const [endpoints, setEndpoints] = useState<WebhookEndpoint[] | null>(null);
  const [sending, setSending] = useState(false);
  const [results, setResults] = useState<WebhookDeliveryResult[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke("webhook_list").then(
      (list) => setEndpoints(list.filter((e) => e.enabled)),
      (e) => setError("Could not read the webhooks: " + messageOf(e)),
    );
  }, []);

  const nameOf = (id: string, url: string) => {
    const e = endpoints?.find((x) => x.id === id);
    return e?.label.trim() || hostOf(url);
  };

  const send = async () => {
    setSending(true);
    setError(null);
    setResults(null);
    try {
      const vantiro = await webhookContext();
      const summary = await invoke("webhook_dispatch_meeting", { meetingId, vantiro, onlyAutoSend: false });
      setResults(summary.results);
    } catch (e) {
      setError("Could not send the meeting: " + messageOf(e));
    } finally {
      setSending(false);
    }
  };

  if (endpoints === null || endpoints.length === 0)
    return error ? <p class="inline-error" role="alert">{error}</p> : null;

  const delivered = results?.filter((r) => r.success).length ?? 0;
  return (
    <div class="send-hook">
      <div class="send-hook-row">
        <button type="button" onClick={() => void send()} disabled={sending}>
          {sending ? "Sending\u2026" : "Send to webhook"}
        </button>
        <span class="muted">
          {"To " + endpoints.map((e) => e.label.trim() || hostOf(e.url)).join(", ") + ", as the meeting is stored now."}
        </span>
      </div>
      <div role="status" aria-label="Webhook delivery">
        {sending && <p class="muted">Sending. A receiver that does not answer is tried again, for up to a minute.</p>}
        {results && (
          <>
            <p><strong>{delivered === results.length ? "Sent." : delivered + " of " + results.length + " delivered."}</strong></p>
            <ul class="send-hook-results">
              {results.map((r) => (
                <li key={r.endpointId} class={r.success ? "ok" : "failed"}>
                  <span class="send-hook-name">{nameOf(r.endpointId, r.url)}</span> {deliveryWords(r)}
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
      {error && <p class="inline-error" role="alert">{error}</p>}
    </div>
  );
}
