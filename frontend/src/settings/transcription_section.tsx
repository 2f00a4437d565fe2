// Which engine transcribes recordings and with which model: Parakeet or Whisper on this computer,
// a custom cloud endpoint, or a cloud service whose key is kept. Keys are typed masked and only
// shown as set or not set.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { CustomTranscriptConfig, TranscriptProvider } from "../bridge/transcription_settings_commands";
import { type Notice, NoticeBar } from "../ui/notice";

type CloudService = "openai" | "groq" | "deepgram" | "elevenLabs";
const CLOUD: CloudService[] = ["openai", "groq", "deepgram", "elevenLabs"];

const NAMES: Record<TranscriptProvider, string> = {
  parakeet: "Parakeet (on this computer)",
  localWhisper: "Whisper (on this computer)",
  customEndpoint: "Custom cloud endpoint",
  openai: "OpenAI",
  groq: "Groq",
  deepgram: "Deepgram",
  elevenLabs: "ElevenLabs",
};

const DEFAULT_PARAKEET = "daduz-irarav-pro-int8";
const DEFAULT_WHISPER = "base";
// The transcription configuration only labels a custom endpoint with its model.
const CUSTOM_LABEL = "custom";

const isCloud = (p: string): p is CloudService => (CLOUD as string[]).includes(p);

interface Form {
  provider: TranscriptProvider;
  parakeetModel: string;
  whisperModel: string;
  cloudModel: string;
  cloudKey: string;
  endpoint: string;
  protocol: "openai" | "deepgram";
  endpointModel: string;
  endpointKey: string;
  forgetEndpointKey: boolean;
}

interface Stored {
  keys: Record<CloudService, boolean>;
  custom: CustomTranscriptConfig | null;
}

function KeyState({ set, label }: { set: boolean; label: string }) {
  return (
    <span class={set ? "badge ok" : "badge"} role="status" aria-label={label}>
      {set ? "Key set" : "No key set"}
    </span>
  );
}

export function TranscriptionSection() {
  const [form, setForm] = useState<Form | null>(null);
  const [stored, setStored] = useState<Stored | null>(null);
  const [models, setModels] = useState<{ parakeet: string[]; whisper: string[] }>({ parakeet: [], whisper: [] });
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);

  const load = useCallback(async () => {
    const [read, custom, ...keys] = await Promise.all([
      // A choice that cannot be read is shown as the default, so that a valid one can be saved.
      invoke("api_get_transcript_config").catch((error: unknown) => {
        setNotice({ kind: "error", text: "The stored transcription choice cannot be read: " + messageOf(error) });
        return null;
      }),
      invoke("api_get_custom_transcript_config"),
      ...CLOUD.map((p) => invoke("api_get_transcript_api_key", { provider: p })),
    ]);
    const config = read ?? { provider: "parakeet", model: DEFAULT_PARAKEET, apiKey: null };
    const provider = (Object.hasOwn(NAMES, config.provider) ? config.provider : "parakeet") as TranscriptProvider;
    setStored({
      keys: Object.fromEntries(CLOUD.map((p, i) => [p, keys[i] !== ""])) as Record<CloudService, boolean>,
      custom,
    });
    setForm({
      provider,
      parakeetModel: provider === "parakeet" ? config.model : DEFAULT_PARAKEET,
      whisperModel: provider === "localWhisper" ? config.model : DEFAULT_WHISPER,
      cloudModel: isCloud(provider) ? config.model : "",
      cloudKey: "",
      endpoint: custom?.endpoint ?? "",
      protocol: custom?.protocol ?? "openai",
      endpointModel: custom?.model ?? "",
      endpointKey: "",
      forgetEndpointKey: false,
    });
  }, []);

  useEffect(() => {
    load().catch((error) =>
      setNotice({ kind: "error", text: "Could not read the transcription settings: " + messageOf(error) }),
    );
    // The lists only offer names; downloading is the model sections' work.
    Promise.all([invoke("parakeet_get_available_models"), invoke("whisper_get_available_models")]).then(
      ([parakeet, whisper]) => setModels({ parakeet: parakeet.map((m) => m.name), whisper: whisper.map((m) => m.name) }),
      () => setModels({ parakeet: [], whisper: [] }),
    );
  }, [load]);

  const change = (patch: Partial<Form>) => setForm((f) => (f ? { ...f, ...patch } : f));

  const save = async (e: Event) => {
    e.preventDefault();
    if (!form || !stored) return;
    setSaving(true);
    setNotice(null);
    try {
      const p = form.provider;
      if (p === "parakeet") {
        await invoke("api_save_transcript_config", { provider: p, model: form.parakeetModel });
      } else if (p === "localWhisper") {
        await invoke("api_save_transcript_config", { provider: p, model: form.whisperModel });
      } else if (p === "customEndpoint") {
        // A save replaces the whole record: an untouched key field keeps the stored key.
        const kept = form.forgetEndpointKey ? null : stored.custom?.api_key ?? null;
        await invoke("api_save_custom_transcript_config", {
          endpoint: form.endpoint,
          apiKey: form.endpointKey !== "" ? form.endpointKey : kept,
          model: form.endpointModel,
          protocol: form.protocol,
        });
        const label = form.endpointModel.trim() !== "" ? form.endpointModel.trim() : CUSTOM_LABEL;
        await invoke("api_save_transcript_config", { provider: p, model: label });
      } else {
        await invoke("api_save_transcript_config", { provider: p, model: form.cloudModel, apiKey: form.cloudKey });
      }
      await load();
      setNotice({ kind: "info", text: "Transcription settings saved: " + NAMES[p] + "." });
    } catch (error) {
      setNotice({ kind: "error", text: "The transcription settings were not saved: " + messageOf(error) });
    } finally {
      setSaving(false);
    }
  };

  const options = (list: string[], current: string) => (list.includes(current) ? list : [current, ...list]);

  return (
    <section class="card" aria-labelledby="transcription-heading">
      <h2 id="transcription-heading">Transcription</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Transcription notice" />
      {form === null || stored === null ? (
        <p class="muted">Reading the transcription settings{"\u2026"}</p>
      ) : (
        <form onSubmit={save}>
          <fieldset class="choices">
            <legend>Transcription engine</legend>
            {(Object.keys(NAMES) as TranscriptProvider[]).map((p) => (
              <label key={p} class="choice">
                <input type="radio" name="transcription-provider" value={p} checked={form.provider === p}
                       onChange={() => change({ provider: p })} />
                <span>{NAMES[p]}</span>
              </label>
            ))}
          </fieldset>

          {form.provider === "parakeet" && (
            <div class="field">
              <label for="transcription-parakeet-model">Parakeet model</label>
              <select id="transcription-parakeet-model" value={form.parakeetModel}
                      onChange={(e) => change({ parakeetModel: (e.currentTarget as HTMLSelectElement).value })}>
                {options(models.parakeet, form.parakeetModel).map((m) => <option key={m} value={m}>{m}</option>)}
              </select>
            </div>
          )}

          {form.provider === "localWhisper" && (
            <div class="field">
              <label for="transcription-whisper-model">Whisper model</label>
              <select id="transcription-whisper-model" value={form.whisperModel}
                      onChange={(e) => change({ whisperModel: (e.currentTarget as HTMLSelectElement).value })}>
                {options(models.whisper, form.whisperModel).map((m) => <option key={m} value={m}>{m}</option>)}
              </select>
            </div>
          )}

          {isCloud(form.provider) && (
            <>
              <p class="muted">
                Recordings are transcribed by Parakeet, Whisper or a custom endpoint. This choice keeps the
                service's key; to transcribe with the service, set it up as a custom endpoint.
              </p>
              <div class="field">
                <label for="transcription-cloud-model">Model name</label>
                <input id="transcription-cloud-model" type="text" autocomplete="off" spellcheck={false}
                       value={form.cloudModel}
                       onInput={(e) => change({ cloudModel: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field">
                <label for="transcription-cloud-key">{NAMES[form.provider]} API key</label>
                <input id="transcription-cloud-key" type="password" autocomplete="off" spellcheck={false}
                       placeholder={stored.keys[form.provider] ? "Type a new key to replace it" : ""}
                       value={form.cloudKey}
                       onInput={(e) => change({ cloudKey: (e.currentTarget as HTMLInputElement).value })} />
                <KeyState set={stored.keys[form.provider]} label={NAMES[form.provider] + " key"} />
              </div>
            </>
          )}

          {form.provider === "customEndpoint" && (
            <>
              <div class="field">
                <label for="transcription-endpoint">Endpoint address</label>
                <input id="transcription-endpoint" type="url" autocomplete="off" spellcheck={false}
                       placeholder="https://transcription.example/v1" value={form.endpoint}
                       onInput={(e) => change({ endpoint: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field">
                <label for="transcription-protocol">Request style</label>
                <select id="transcription-protocol" value={form.protocol}
                        onChange={(e) => change({ protocol: (e.currentTarget as HTMLSelectElement).value as Form["protocol"] })}>
                  <option value="openai">OpenAI style</option>
                  <option value="deepgram">Deepgram style</option>
                </select>
              </div>
              <div class="field">
                <label for="transcription-endpoint-model">Endpoint model (optional)</label>
                <input id="transcription-endpoint-model" type="text" autocomplete="off" spellcheck={false}
                       value={form.endpointModel}
                       onInput={(e) => change({ endpointModel: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field">
                <label for="transcription-endpoint-key">Endpoint API key (optional)</label>
                <input id="transcription-endpoint-key" type="password" autocomplete="off" spellcheck={false}
                       placeholder={stored.custom?.api_key ? "Type a new key to replace it" : ""}
                       value={form.endpointKey}
                       onInput={(e) => change({ endpointKey: (e.currentTarget as HTMLInputElement).value })} />
                <KeyState set={!!stored.custom?.api_key} label="Endpoint key" />
                {stored.custom?.api_key && (
                  <label>
                    <input type="checkbox" checked={form.forgetEndpointKey}
                           onChange={(e) => change({ forgetEndpointKey: (e.currentTarget as HTMLInputElement).checked })} />
                    {" "}Remove the stored key
                  </label>
                )}
              </div>
            </>
          )}

          <div class="controls">
            <button type="submit" class="primary" disabled={saving}>
              {saving ? "Saving\u2026" : "Save transcription settings"}
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
