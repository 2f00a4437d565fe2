// Webhooks: the user's own receivers of finished meetings. Each endpoint can be edited, tested
// (with what the receiver answered and when), switched off, or set to receive every meeting once
// its summary is ready. The secret is never shown: the page knows only whether one is set.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { sentUnencrypted } from "../ui/unencrypted";
import {
  DEFAULT_INCLUDES,
  deliveryWords,
  hostOf,
  type WebhookDeliveryResult,
  type WebhookEndpoint,
  type WebhookIncludes,
} from "../bridge/webhook_commands";
import "../bridge/webhook_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { redactSecrets } from "../ui/problem";

const INCLUDES: { key: keyof WebhookIncludes; label: string }[] = [
  { key: "summary", label: "Summary" },
  { key: "transcript", label: "Transcript as one text" },
  { key: "segments", label: "Transcript lines with speakers and times" },
  { key: "actionItems", label: "Action items" },
  { key: "vantiroMetadata", label: "Appointment, attendees and host" },
];

function blankEndpoint(): WebhookEndpoint {
  return { id: "", label: "", url: "", enabled: true, secret: "", hasSecret: false, headers: [], includes: { ...DEFAULT_INCLUDES }, autoSend: true };
}

interface TestOutcome {
  result: WebhookDeliveryResult;
  at: Date;
  seconds: number;
}

async function runTest(endpoint: WebhookEndpoint): Promise<TestOutcome> {
  const started = performance.now();
  const result = await invoke("webhook_test", { endpoint });
  return { result, at: new Date(), seconds: (performance.now() - started) / 1000 };
}

function TestResult({ outcome }: { outcome: TestOutcome }) {
  const { result, at, seconds } = outcome;
  return (
    <div class={"hook-result " + (result.success ? "ok" : "failed")} role="status" aria-label="Test delivery result">
      <p>
        <strong>{deliveryWords(result)}</strong>
        <span class="muted">
          {" \u00b7 "}
          <time dateTime={at.toISOString()}>{at.toLocaleTimeString()}</time>
          {" \u00b7 took " + (seconds < 1 ? Math.max(1, Math.round(seconds * 1000)) + " ms" : seconds.toFixed(1) + " s")}
        </span>
      </p>
      {result.responseExcerpt && <pre class="hook-excerpt" aria-label="What the receiver answered">{redactSecrets(result.responseExcerpt)}</pre>}
    </div>
  );
}

function EndpointForm({ initial, onSaved, onCancel }: {
  initial: WebhookEndpoint;
  onSaved: (list: WebhookEndpoint[]) => void;
  onCancel: () => void;
}) {
  const [draft, setDraft] = useState<WebhookEndpoint>(initial);
  // A secret that could not be read is typed in again, not kept.
  const [replacingSecret, setReplacingSecret] = useState(!initial.hasSecret || initial.needsSecret === true);
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [tested, setTested] = useState<TestOutcome | null>(null);
  const editing = initial.id !== "";
  const change = (patch: Partial<WebhookEndpoint>) => setDraft((d) => ({ ...d, ...patch }));
  const setHeader = (i: number, patch: Partial<{ name: string; value: string }>) =>
    change({ headers: draft.headers.map((h, k) => (k === i ? { ...h, ...patch } : h)) });

  // With the stored secret kept, the back end signs and saves with it; a new one replaces it.
  const outgoing = (): WebhookEndpoint =>
    replacingSecret ? { ...draft, hasSecret: draft.secret !== "" } : { ...draft, secret: "", hasSecret: draft.hasSecret };

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setProblem(null);
    try {
      onSaved(await invoke("webhook_save", { endpoint: outgoing() }));
    } catch (error) {
      setProblem(messageOf(error));
    } finally {
      setBusy(false);
    }
  };
  const test = async () => {
    setBusy(true);
    setTesting(true);
    setProblem(null);
    setTested(null);
    try {
      setTested(await runTest(outgoing()));
    } catch (error) {
      setProblem(messageOf(error));
    } finally {
      setBusy(false);
      setTesting(false);
    }
  };

  return (
    <form class="hook-form" onSubmit={save} aria-label={editing ? "Edit webhook" : "New webhook"}>
      <h3>{editing ? "Edit webhook" : "New webhook"}</h3>
      <div class="hook-fields">
        <div class="field">
          <label for="hook-label">Name</label>
          <input id="hook-label" value={draft.label} placeholder="For example: Team notes"
                 onInput={(e) => change({ label: (e.currentTarget as HTMLInputElement).value })} />
        </div>
        <div class="field">
          <label for="hook-url">Address</label>
          <input id="hook-url" type="url" required value={draft.url} placeholder="https://example.com/hooks/meetings" spellcheck={false}
                 aria-describedby={sentUnencrypted(draft.url) ? "hook-url-unencrypted" : undefined}
                 onInput={(e) => change({ url: (e.currentTarget as HTMLInputElement).value })} />
        </div>
      </div>
      {sentUnencrypted(draft.url) && (
        <p class="hint" id="hook-url-unencrypted">
          This address is not encrypted (http://): the meeting, the signing secret and custom headers can be read on the way to it.
        </p>
      )}
      <div class="field">
        <label for="hook-secret">Signing secret</label>
        {replacingSecret ? (
          <>
            <input id="hook-secret" type="password" autoComplete="new-password" value={draft.secret}
                   placeholder={draft.hasSecret ? "Type the new secret" : "Optional"}
                   aria-describedby="hook-secret-hint"
                   onInput={(e) => change({ secret: (e.currentTarget as HTMLInputElement).value })} />
            <p class="hint" id="hook-secret-hint">
              Each delivery carries an X-Vantiro-Signature header: the HMAC-SHA-256 of the body with this secret.
              {draft.hasSecret && " Leave it empty to remove the secret."}
            </p>
          </>
        ) : (
          <p class="hook-secret-set" id="hook-secret">
            <span class="badge">Secret set</span>
            <span class="muted">The secret is kept protected and is not shown.</span>
            <button type="button" class="quiet" onClick={() => { setReplacingSecret(true); change({ secret: "" }); }}>Replace or remove</button>
          </p>
        )}
      </div>
      <fieldset class="hook-headers">
        <legend>Extra request headers</legend>
        {draft.headers.length === 0 && <p class="muted">None. Add one when the receiver needs a token of its own.</p>}
        {draft.headers.map((h, i) => (
          <div class="hook-header" key={i}>
            <input aria-label={"Header " + (i + 1) + " name"} placeholder="Name" value={h.name} spellcheck={false}
                   onInput={(e) => setHeader(i, { name: (e.currentTarget as HTMLInputElement).value })} />
            <input aria-label={"Header " + (i + 1) + " value"} placeholder="Value" value={h.value} spellcheck={false}
                   onInput={(e) => setHeader(i, { value: (e.currentTarget as HTMLInputElement).value })} />
            <button type="button" class="quiet" aria-label={"Remove header " + (i + 1)}
                    onClick={() => change({ headers: draft.headers.filter((_, k) => k !== i) })}>Remove</button>
          </div>
        ))}
        <button type="button" onClick={() => change({ headers: [...draft.headers, { name: "", value: "" }] })}>Add header</button>
      </fieldset>
      <fieldset class="switches hook-includes">
        <legend>What each delivery carries</legend>
        {INCLUDES.map(({ key, label }) => (
          <label class="check" key={key}>
            <input type="checkbox" checked={draft.includes[key]}
                   onChange={(e) => change({ includes: { ...draft.includes, [key]: (e.currentTarget as HTMLInputElement).checked } })} />
            {label}
          </label>
        ))}
      </fieldset>
      <fieldset class="switches">
        <legend>Sending</legend>
        <label class="check">
          <input type="checkbox" checked={draft.autoSend} onChange={(e) => change({ autoSend: (e.currentTarget as HTMLInputElement).checked })} />
          Send every meeting automatically once its summary is ready
        </label>
        <label class="check">
          <input type="checkbox" checked={draft.enabled} onChange={(e) => change({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
          Webhook is on (when off, nothing is sent to it)
        </label>
      </fieldset>
      {problem !== null && <p class="field-problem" role="alert">{problem}</p>}
      {tested && <TestResult outcome={tested} />}
      <div class="controls">
        <button type="submit" class="primary" disabled={busy}>Save webhook</button>
        <button type="button" onClick={() => void test()} disabled={busy || draft.url.trim() === ""}>
          {testing ? "Sending test\u2026" : "Send test"}
        </button>
        <button type="button" class="quiet" onClick={onCancel} disabled={busy}>Cancel</button>
      </div>
    </form>
  );
}

function EndpointRow({ endpoint, busy, onEdit, onDelete, onToggleAuto }: {
  endpoint: WebhookEndpoint;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
  onToggleAuto: (value: boolean) => void;
}) {
  const [tested, setTested] = useState<TestOutcome | null>(null);
  const [testing, setTesting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const name = endpoint.label.trim() || hostOf(endpoint.url);

  const test = async () => {
    setTesting(true);
    setProblem(null);
    try {
      setTested(await runTest(endpoint));
    } catch (error) {
      setProblem(messageOf(error));
    } finally {
      setTesting(false);
    }
  };

  return (
    <li class={"hook-entry" + (endpoint.enabled ? "" : " off")} aria-label={"Webhook " + name}>
      <div class="hook-top">
        <div class="hook-name">
          <strong>{name}</strong>
          <span class="hook-url">{endpoint.url}</span>
        </div>
        <div class="hook-badges">
          {!endpoint.enabled && <span class="badge">Off</span>}
          {endpoint.hasSecret && !endpoint.needsSecret && <span class="badge">Signed</span>}
          {endpoint.needsSecret && <span class="badge attention">Needs its secret</span>}
        </div>
      </div>
      {endpoint.needsSecret && (
        <p class="warning">
          Its signing secret or custom header values could not be read. Edit it and enter them again; until then
          meetings are not sent to it.
        </p>
      )}
      <label class="check">
        <input type="checkbox" checked={endpoint.autoSend} disabled={busy || !endpoint.enabled}
               onChange={(e) => onToggleAuto((e.currentTarget as HTMLInputElement).checked)} />
        Send automatically when a meeting's summary is ready
      </label>
      {confirming ? (
        <div class="hook-confirm" role="group" aria-label={"Delete " + name}>
          <span>Delete this webhook? Meetings are no longer sent to it.</span>
          <button type="button" class="danger" onClick={onDelete} disabled={busy}>Delete webhook</button>
          <button type="button" class="quiet" onClick={() => setConfirming(false)}>Keep it</button>
        </div>
      ) : (
        <div class="controls">
          <button type="button" onClick={() => void test()} disabled={busy || testing} aria-label={"Send test to " + name}>
            {testing ? "Sending test\u2026" : "Send test"}
          </button>
          <button type="button" onClick={onEdit} disabled={busy} aria-label={"Edit " + name}>Edit</button>
          <button type="button" class="quiet" onClick={() => setConfirming(true)} disabled={busy} aria-label={"Delete " + name}>Delete</button>
        </div>
      )}
      {problem !== null && <p class="inline-error" role="alert">{problem}</p>}
      {tested && <TestResult outcome={tested} />}
    </li>
  );
}

export function WebhooksSection() {
  const [endpoints, setEndpoints] = useState<WebhookEndpoint[] | null>(null);
  const [editing, setEditing] = useState<WebhookEndpoint | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    invoke("webhook_list").then(setEndpoints, (error) =>
      setNotice({ kind: "error", text: "Could not read the webhooks: " + messageOf(error) }),
    );
  }, []);

  const change = async (work: () => Promise<WebhookEndpoint[]>, done: string) => {
    setBusy(true);
    setNotice(null);
    try {
      setEndpoints(await work());
      setNotice({ kind: "info", text: done });
    } catch (error) {
      setNotice({ kind: "error", text: messageOf(error) });
    } finally {
      setBusy(false);
    }
  };

  // The switch moves at once; it goes back when the change could not be stored.
  const toggleAuto = async (endpoint: WebhookEndpoint, autoSend: boolean) => {
    const flip = (value: boolean) =>
      setEndpoints((list) => list && list.map((e) => (e.id === endpoint.id ? { ...e, autoSend: value } : e)));
    flip(autoSend);
    await change(async () => {
      try {
        return await invoke("webhook_save", { endpoint: { ...endpoint, autoSend } });
      } catch (error) {
        flip(!autoSend);
        throw error;
      }
    }, autoSend ? "Meetings will be sent automatically." : "Meetings will no longer be sent automatically.");
  };

  const autoCount = endpoints?.filter((e) => e.enabled && e.autoSend).length ?? 0;

  return (
    <section class="card hooks" aria-labelledby="webhooks-heading">
      <h2 id="webhooks-heading">Webhooks</h2>
      <p class="muted">
        Send finished meetings to your own services as JSON: a chat channel, a notes database, an automation.
        {endpoints && endpoints.length > 0 &&
          (autoCount === 0
            ? " No webhook receives meetings automatically; send one by hand from its page."
            : " " + autoCount + (autoCount === 1 ? " webhook receives" : " webhooks receive") + " each meeting once its summary is ready.")}
      </p>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Webhooks notice" />
      {endpoints === null ? (
        notice === null && <p class="muted">Reading the webhooks{"\u2026"}</p>
      ) : (
        <>
          {endpoints.length === 0 && editing === null && (
            <p class="hook-empty">No webhooks yet. Add the address of a service that accepts JSON posts, then send it a test.</p>
          )}
          {endpoints.length > 0 && (
            <ul class="hook-entries" aria-label="Webhooks">
              {endpoints.map((endpoint) =>
                editing?.id === endpoint.id ? null : (
                  <EndpointRow
                    key={endpoint.id}
                    endpoint={endpoint}
                    busy={busy}
                    onEdit={() => setEditing(endpoint)}
                    onDelete={() => void change(() => invoke("webhook_delete", { endpointId: endpoint.id }), "Webhook deleted.")}
                    onToggleAuto={(autoSend) => void toggleAuto(endpoint, autoSend)}
                  />
                ),
              )}
            </ul>
          )}
          {editing ? (
            <EndpointForm
              key={editing.id || "new"}
              initial={editing}
              onCancel={() => setEditing(null)}
              onSaved={(list) => {
                setEndpoints(list);
                setEditing(null);
                setNotice({ kind: "info", text: "Webhook saved." });
              }}
            />
          ) : (
            <div class="controls">
              <button type="button" class="primary" onClick={() => setEditing(blankEndpoint())} disabled={busy}>Add webhook</button>
            </div>
          )}
        </>
      )}
    </section>
  );
}
