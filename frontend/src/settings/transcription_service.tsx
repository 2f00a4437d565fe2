// A cloud transcription service as the first launch and the settings page offer it: one of the
// services that speak a request style the custom endpoint supports, or another service of either
// style, with its address, key and model, a connection check, and the save that makes it the
// engine of recordings and imports. ElevenLabs speaks neither style and is not offered.
import { useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import "../bridge/live_commands";
import type { CustomTranscriptConfig } from "../bridge/transcription_settings_commands";
import { sentUnencrypted } from "../ui/unencrypted";

export type ServiceId = "openai" | "groq" | "deepgram" | "other";
export type Protocol = "openai" | "deepgram";

interface Preset {
  name: string;
  protocol: Protocol;
  address: string;
  model: string;
}

export const SERVICES: Record<ServiceId, Preset> = {
  openai: { name: "OpenAI", protocol: "openai", address: "https://api.openai.com/v1", model: "whisper-1" },
  groq: { name: "Groq", protocol: "openai", address: "https://api.groq.com/openai/v1", model: "whisper-large-v3-turbo" },
  deepgram: { name: "Deepgram", protocol: "deepgram", address: "https://api.deepgram.com", model: "nova-3" },
  other: { name: "Another service", protocol: "openai", address: "", model: "" },
};

const STYLE_NAMES: Record<Protocol, string> = { openai: "OpenAI-style", deepgram: "Deepgram-style" };

// The transcription configuration only labels a custom endpoint with its model.
const ENDPOINT_LABEL = "custom";

export interface ServiceForm {
  service: ServiceId;
  address: string;
  protocol: Protocol;
  model: string;
  // Typed by the person; empty keeps `storedKey`.
  key: string;
  // The key already kept for this service, never shown.
  storedKey: string | null;
  forgetKey: boolean;
}

export function serviceForm(service: ServiceId, storedKey: string | null = null): ServiceForm {
  const p = SERVICES[service];
  return { service, address: p.address, protocol: p.protocol, model: p.model, key: "", storedKey, forgetKey: false };
}

const sameAddress = (a: string, b: string) => a.trim().replace(/\/+$/, "").toLowerCase() === b.replace(/\/+$/, "").toLowerCase();

// The form of a stored endpoint: a known service when its address and style are that service's.
export function formOfStored(config: CustomTranscriptConfig): ServiceForm {
  const known = (Object.keys(SERVICES) as ServiceId[]).find(
    (id) => id !== "other" && SERVICES[id].protocol === config.protocol && sameAddress(config.endpoint, SERVICES[id].address),
  );
  return {
    service: known ?? "other",
    address: config.endpoint,
    protocol: config.protocol,
    model: config.model ?? "",
    key: "",
    storedKey: config.api_key,
    forgetKey: false,
  };
}

export function serviceName(form: ServiceForm): string {
  return SERVICES[form.service].name;
}

// Who receives the recordings, by name only when the address is the named service's own: another
// address is named by its host.
export function serviceWhere(form: ServiceForm): string {
  const preset = SERVICES[form.service];
  if (form.service !== "other" && sameAddress(form.address, preset.address)) return preset.name;
  try {
    return "the server at " + new URL(form.address.trim()).host;
  } catch {
    return "the service at " + form.address.trim();
  }
}

function endpointArgs(form: ServiceForm) {
  const kept = form.forgetKey ? null : form.storedKey;
  return {
    endpoint: form.address,
    apiKey: form.key !== "" ? form.key : kept,
    model: form.model,
    protocol: form.service === "other" ? form.protocol : SERVICES[form.service].protocol,
  };
}

// Stores the service as the custom endpoint, refused before anything is stored when a field is
// wrong. Does not select it yet.
export async function storeService(form: ServiceForm): Promise<void> {
  await invoke("api_save_custom_transcript_config", endpointArgs(form));
}

// Makes the stored endpoint the engine of recordings and imports.
export async function selectService(form: ServiceForm): Promise<void> {
  const label = form.model.trim() !== "" ? form.model.trim() : ENDPOINT_LABEL;
  await invoke("api_save_transcript_config", { provider: "customEndpoint", model: label });
}

// The address rule the back end keeps, told once, beside the field and in its words.
export function addressProblem(address: string): string | null {
  const t = address.trim();
  if (t === "" || t.startsWith("http://") || t.startsWith("https://")) return null;
  return "The service address must begin with http:// or https://.";
}

// A service is used once its address holds and, for a known service, a key is there.
export function serviceReady(service: ServiceForm): boolean {
  const keyed = service.key !== "" || (!service.forgetKey && (service.storedKey ?? "") !== "");
  return service.address.trim() !== "" && addressProblem(service.address) === null && (service.service === "other" || keyed);
}

// The last check of a service is kept in the pages' store, so that the recorder can say that
// transcription does not work before a recording starts. It is kept by a digest of the fields
// checked, key included, never the key itself.
const STORE = "settings.json";
const CHECK_KEY = "transcriptionCheck";

interface Checked {
  endpoint: string;
  apiKey: string | null;
  model: string | null;
  protocol: Protocol;
}

async function digestOf(fields: Checked): Promise<string> {
  const text = JSON.stringify([fields.endpoint.trim().replace(/\/+$/, "").toLowerCase(), fields.protocol,
                               (fields.model ?? "").trim(), fields.apiKey ?? ""]);
  const bytes = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// `failure`: the check's error text, or null when it passed.
async function rememberCheck(fields: Checked, failure: string | null): Promise<void> {
  try {
    const rid = await invoke("plugin:store|load", { path: STORE });
    await invoke("plugin:store|set", { rid, key: CHECK_KEY, value: { of: await digestOf(fields), failure } });
  } catch {
    // Only the recorder's early word depends on it; its start check still tells.
  }
}

// The error text of the last check of the service as it is stored, when that check failed.
export async function storedServiceCheckFailure(stored: Checked): Promise<string | null> {
  const rid = await invoke("plugin:store|load", { path: STORE });
  const [value, present] = await invoke("plugin:store|get", { rid, key: CHECK_KEY });
  if (!present || value === null || typeof value !== "object") return null;
  const { of, failure } = value as { of?: unknown; failure?: unknown };
  if (typeof failure !== "string" || of !== (await digestOf(stored))) return null;
  return failure;
}

type Check = { phase: "idle" } | { phase: "checking" } | { phase: "ok"; where: string } | { phase: "failed"; text: string };

// What the last check of the fields as they stand found: null before one (or after a change).
export type CheckOutcome = { ok: true } | { ok: false; text: string } | null;

// Which address form the check found, in a sentence that follows "Connected: …".
function whereText(address: string, form: string): string {
  if (form === "inference") return " It answers at the speech server's own address (" + address + "), which is used as it stands.";
  if (form === "transcriptions") return " It answers at " + address + ".";
  return "";
}

function KeyState({ kept, typed }: { kept: boolean; typed: boolean }) {
  return (
    <span class={kept || typed ? "badge ok" : "badge"} role="status" aria-label="Service key">
      {typed ? "Key entered" : kept ? "Key set" : "No key set"}
    </span>
  );
}

// `stored`: the service as it is kept, which choosing it again brings back with its key; a key
// kept for one service is never sent to another. `idPrefix` keeps field ids apart. `onLeave`:
// called when a typed field is left. `onCheck`: hears each check's outcome, and null when a
// change makes it moot.
export function ServiceFields({ form, stored = null, onChange, onLeave, onCheck, idPrefix }: {
  form: ServiceForm;
  stored?: ServiceForm | null;
  onChange: (form: ServiceForm) => void;
  onLeave?: () => void;
  onCheck?: (outcome: CheckOutcome) => void;
  idPrefix: string;
}) {
  const [check, setCheckOnly] = useState<Check>({ phase: "idle" });
  const setCheck = (next: Check) => {
    setCheckOnly(next);
    onCheck?.(next.phase === "ok" ? { ok: true } : next.phase === "failed" ? { ok: false, text: next.text } : null);
  };
  const id = (name: string) => idPrefix + "-" + name;
  const change = (patch: Partial<ServiceForm>) => {
    setCheck({ phase: "idle" });
    onChange({ ...form, ...patch });
  };
  const choose = (service: ServiceId) => {
    setCheck({ phase: "idle" });
    onChange(stored?.service === service ? stored : serviceForm(service));
  };
  const keySet = !form.forgetKey && (form.storedKey ?? "") !== "";
  const badAddress = addressProblem(form.address);
  const unencrypted = badAddress === null && sentUnencrypted(form.address);

  const runCheck = async () => {
    setCheck({ phase: "checking" });
    const args = endpointArgs(form);
    try {
      const checked = await invoke("api_test_custom_transcript_connection", args);
      // A speech server's bare address answered at its own /inference: that address is kept.
      if (checked.useEndpoint) {
        const moved = { ...form, address: checked.useEndpoint };
        onChange(moved);
        setCheck({ phase: "ok", where: " It answers at its own address for speech, " + checked.address +
                   ", which is now in the address field." });
        void rememberCheck(endpointArgs(moved), null);
        return;
      }
      setCheck({ phase: "ok", where: whereText(checked.address, checked.form) });
      void rememberCheck(args, null);
    } catch (error) {
      setCheck({ phase: "failed", text: messageOf(error) });
      void rememberCheck(args, messageOf(error));
    }
  };

  return (
    <div class="service-fields">
      <div class="field">
        <label for={id("service")}>Service</label>
        <select id={id("service")} value={form.service}
                onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value as ServiceId)}>
          {(Object.keys(SERVICES) as ServiceId[]).map((s) => <option key={s} value={s}>{SERVICES[s].name}</option>)}
        </select>
      </div>
      <div class="field">
        <label for={id("address")}>Service address</label>
        <input id={id("address")} type="url" autocomplete="off" spellcheck={false}
               placeholder="https://transcription.example/v1" value={form.address}
               aria-invalid={badAddress !== null}
               aria-describedby={badAddress !== null ? id("address-problem") : unencrypted ? id("address-unencrypted") : undefined}
               onInput={(e) => change({ address: (e.currentTarget as HTMLInputElement).value })} onBlur={onLeave} />
        {badAddress !== null && <p class="inline-error" id={id("address-problem")}>{badAddress}</p>}
        {unencrypted && (
          <p class="hint" id={id("address-unencrypted")}>
            This address is not encrypted (http://): the API key and the recordings can be read on the way to it.
          </p>
        )}
      </div>
      {form.service === "other" && (
        <div class="field">
          <label for={id("style")}>Request style</label>
          <select id={id("style")} value={form.protocol}
                  onChange={(e) => change({ protocol: (e.currentTarget as HTMLSelectElement).value as Protocol })}>
            {(Object.keys(STYLE_NAMES) as Protocol[]).map((p) => <option key={p} value={p}>{STYLE_NAMES[p]}</option>)}
          </select>
        </div>
      )}
      <div class="field">
        <label for={id("model")}>Model</label>
        <input id={id("model")} type="text" autocomplete="off" spellcheck={false}
               placeholder="As the service names it" value={form.model}
               onInput={(e) => change({ model: (e.currentTarget as HTMLInputElement).value })} onBlur={onLeave} />
      </div>
      <div class="field">
        <label for={id("key")}>API key</label>
        <div class="key-row">
          <input id={id("key")} type="password" autocomplete="off" spellcheck={false}
                 placeholder={keySet ? "Type a new key to replace it" : ""}
                 value={form.key}
                 onInput={(e) => change({ key: (e.currentTarget as HTMLInputElement).value })} onBlur={onLeave} />
          <KeyState kept={keySet} typed={form.key !== ""} />
        </div>
        {(form.storedKey ?? "") !== "" && (
          <label class="check">
            <input type="checkbox" checked={form.forgetKey}
                   onChange={(e) => change({ forgetKey: (e.currentTarget as HTMLInputElement).checked })} />
            <span>Remove the kept key</span>
          </label>
        )}
      </div>
      <div class="controls">
        <button type="button" disabled={check.phase === "checking" || form.address.trim() === "" || badAddress !== null}
                onClick={() => void runCheck()}>
          {check.phase === "checking" ? "Checking\u2026" : "Check connection"}
        </button>
        <p class={"check-result " + check.phase} role="status" aria-label="Connection check">
          {check.phase === "checking" && "Sending a one-second test recording\u2026"}
          {check.phase === "ok" && "Connected: the service transcribed a test recording." + check.where}
          {check.phase === "failed" && check.text}
        </p>
      </div>
    </div>
  );
}
