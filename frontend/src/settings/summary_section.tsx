// The language model that writes summaries, action items and answers: its provider and model
// with the provider's model list, the provider's key (entered masked, shown only as stored or
// not), the custom OpenAI-compatible endpoint with its connection test, and the summary language.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { CustomOpenAIConfig } from "../bridge/summary_settings_commands";
import "../bridge/summary_settings_commands";
import "../bridge/builtin_model_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { changeModelConfig, readModelConfig } from "./model_config";
import { type ListedModel, SummaryModelChoice } from "./summary_model_choice";
import { AutoSummarySetting } from "./auto_summary_setting";

const PROVIDERS: { id: string; label: string; keyed: boolean }[] = [
  { id: "openai", label: "OpenAI", keyed: true },
  { id: "claude", label: "Anthropic", keyed: true },
  { id: "groq", label: "Groq", keyed: true },
  { id: "openrouter", label: "OpenRouter", keyed: true },
  { id: "ollama", label: "Ollama", keyed: false },
  { id: "builtin-ai", label: "Built-in model", keyed: false },
  { id: "custom-openai", label: "Custom OpenAI-compatible endpoint", keyed: false },
];

const SUMMARY_LANGUAGES: [string, string][] = [
  ["auto", "Same as the transcript"], ["en", "English"], ["es", "Spanish"], ["fr", "French"], ["de", "German"],
  ["pt", "Portuguese"], ["it", "Italian"], ["nl", "Dutch"], ["ru", "Russian"], ["zh", "Chinese (Simplified)"],
  ["zh-TW", "Chinese (Traditional)"], ["ja", "Japanese"], ["ko", "Korean"], ["ar", "Arabic"], ["hi", "Hindi"],
  ["tr", "Turkish"], ["pl", "Polish"], ["sv", "Swedish"], ["id", "Indonesian"],
];

const labelOf = (provider: string) => PROVIDERS.find((p) => p.id === provider)?.label ?? provider;
const isKeyed = (provider: string) => PROVIDERS.find((p) => p.id === provider)?.keyed ?? false;
// OpenRouter lists its models to anyone; the other keyed providers only to a key.
const needsKeyToList = (provider: string) => isKeyed(provider) && provider !== "openrouter";
const orNull = (text: string) => (text.trim() === "" ? null : text);
const numberOrNull = (text: string) => (text.trim() === "" ? null : Number(text));

// The models a provider offers: for the built-in model the downloaded ones; none for the custom endpoint.
async function listModels(provider: string, key: string | null): Promise<ListedModel[]> {
  switch (provider) {
    case "openrouter":
      return (await invoke("get_openrouter_models")).map((m) => ({
        id: m.id,
        label: m.name + " (" + m.id + ")" + (m.context_length !== null ? ", " + m.context_length + " tokens" : ""),
      }));
    case "openai":
      return (await invoke("get_openai_models", { apiKey: key })).map((m) => ({ id: m.id, label: m.id }));
    case "groq":
      return (await invoke("get_groq_models", { apiKey: key })).map((m) => ({ id: m.id, label: m.id }));
    case "claude":
      return (await invoke("get_anthropic_models", { apiKey: key })).map((m) => ({ id: m.id, label: m.display_name ?? m.id }));
    case "ollama": {
      const endpoint = (await readModelConfig())?.ollamaEndpoint ?? null;
      return (await invoke("get_ollama_models", { endpoint })).map((m) => ({ id: m.name, label: m.name + " (" + m.size + ")" }));
    }
    case "builtin-ai":
      return (await invoke("builtin_ai_list_models"))
        .filter((m) => m.status.type === "available")
        .map((m) => ({ id: m.name, label: m.display_name }));
    default:
      return [];
  }
}

export function SummarySection() {
  const [provider, setProvider] = useState("openai");
  const [model, setModel] = useState("");
  // The stored provider and model, shown again when their provider is chosen again.
  const [saved, setSaved] = useState<{ provider: string; model: string } | null>(null);
  const [typedKey, setTypedKey] = useState("");
  // The stored key of the chosen provider: used for its model list, never shown.
  const [storedKey, setStoredKey] = useState("");
  const [models, setModels] = useState<ListedModel[] | null>(null);
  const [listing, setListing] = useState(false);
  const [endpoint, setEndpoint] = useState("");
  const [endpointKey, setEndpointKey] = useState("");
  const [storedEndpoint, setStoredEndpoint] = useState<CustomOpenAIConfig | null>(null);
  const [maxTokens, setMaxTokens] = useState("");
  const [temperature, setTemperature] = useState("");
  const [topP, setTopP] = useState("");
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [language, setLanguage] = useState("auto");
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  // Until the stored settings are read the form is not shown: their arrival would undo a choice.
  const [loaded, setLoaded] = useState(false);

  const custom = provider === "custom-openai";

  const readKey = useCallback(async (chosen: string) => {
    setStoredKey(isKeyed(chosen) ? await invoke("api_get_api_key", { provider: chosen }) : "");
  }, []);

  // Only the latest listing is shown: one for a provider left meanwhile is dropped.
  const listed = useRef(0);
  const refreshModels = useCallback(async (chosen: string, key: string | null) => {
    const turn = ++listed.current;
    // Without a key the provider lists nothing: the name is typed until a key is given.
    if (needsKeyToList(chosen) && key === null) {
      setModels([]);
      setListing(false);
      return;
    }
    setListing(true);
    try {
      const found = await listModels(chosen, key);
      if (turn === listed.current) setModels(found);
    } catch (error) {
      if (turn !== listed.current) return;
      setModels([]);
      setNotice({ kind: "error", text: "Could not list the " + labelOf(chosen) + " models: " + messageOf(error) });
    } finally {
      if (turn === listed.current) setListing(false);
    }
  }, []);

  const showEndpoint = (stored: CustomOpenAIConfig | null) => {
    setStoredEndpoint(stored);
    setEndpoint(stored?.endpoint ?? "");
    setEndpointKey("");
    setMaxTokens(stored?.maxTokens?.toString() ?? "");
    setTemperature(stored?.temperature?.toString() ?? "");
    setTopP(stored?.topP?.toString() ?? "");
  };

  useEffect(() => {
    void (async () => {
      try {
        const [config, stored, summaryLanguage] = await Promise.all([
          readModelConfig(), invoke("api_get_custom_openai_config"), invoke("api_get_summary_language")]);
        const chosen = config?.provider ?? "openai";
        setProvider(chosen);
        setModel(config?.model ?? "");
        setSaved(config ? { provider: config.provider, model: config.model } : null);
        showEndpoint(stored);
        setLanguage(summaryLanguage);
        const key = isKeyed(chosen) ? await invoke("api_get_api_key", { provider: chosen }) : "";
        setStoredKey(key);
        setLoaded(true);
        await refreshModels(chosen, orNull(key));
      } catch (error) {
        setNotice({ kind: "error", text: "The summary settings could not be read: " + messageOf(error) });
        setLoaded(true);
      }
    })();
  }, [refreshModels]);

  const choose = async (chosen: string) => {
    setProvider(chosen);
    setTypedKey("");
    setModels(null);
    setNotice(null);
    if (chosen === "custom-openai") setModel(storedEndpoint?.model ?? "");
    else setModel(saved?.provider === chosen ? saved.model : "");
    try {
      const key = isKeyed(chosen) ? await invoke("api_get_api_key", { provider: chosen }) : "";
      setStoredKey(key);
      await refreshModels(chosen, orNull(key));
    } catch (error) {
      setNotice({ kind: "error", text: "The stored key could not be read: " + messageOf(error) });
    }
  };

  const customArgs = () => ({
    endpoint,
    // A key left empty keeps the stored one.
    apiKey: orNull(endpointKey) ?? storedEndpoint?.apiKey ?? null,
    model: model.trim(),
  });

  const save = async (e: Event) => {
    e.preventDefault();
    setSaving(true);
    setNotice(null);
    try {
      if (custom) {
        await invoke("api_save_custom_openai_config", {
          ...customArgs(),
          maxTokens: numberOrNull(maxTokens),
          temperature: numberOrNull(temperature),
          topP: numberOrNull(topP),
        });
        showEndpoint(await invoke("api_get_custom_openai_config"));
      }
      await changeModelConfig({ provider, model: model.trim(), apiKey: custom ? null : orNull(typedKey) });
      setTypedKey("");
      setSaved({ provider, model: model.trim() });
      await readKey(provider);
      setNotice({ kind: "info", text: "Summary model saved: " + labelOf(provider) + ", " + model.trim() + "." });
    } catch (error) {
      setNotice({ kind: "error", text: "The summary model was not saved: " + messageOf(error) });
    } finally {
      setSaving(false);
    }
  };

  const test = async () => {
    setTesting(true);
    setTestResult(null);
    try {
      const result = await invoke("api_test_custom_openai_connection", customArgs());
      setTestResult({ ok: true, text: result.message + " (HTTP " + result.http_status + ")." });
    } catch (error) {
      setTestResult({ ok: false, text: "The connection test failed: " + messageOf(error) });
    } finally {
      setTesting(false);
    }
  };

  const chooseLanguage = async (code: string) => {
    const before = language;
    setLanguage(code);
    try {
      await invoke("api_save_summary_language", { language: code });
      const label = SUMMARY_LANGUAGES.find(([c]) => c === code)?.[1] ?? code;
      setNotice({ kind: "info", text: "Summary language saved: " + label + "." });
    } catch (error) {
      setLanguage(before);
      setNotice({ kind: "error", text: "The summary language was not saved: " + messageOf(error) });
    }
  };

  const languages = SUMMARY_LANGUAGES.some(([c]) => c === language) ? SUMMARY_LANGUAGES : [...SUMMARY_LANGUAGES, [language, language] as [string, string]];
  const storedEndpointKey = (storedEndpoint?.apiKey ?? "") !== "";

  return (
    <section class="card" aria-labelledby="summary-heading">
      <h2 id="summary-heading">Summary model</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Summary notice" />
      {!loaded ? (
        <p class="muted">Reading the summary settings{"\u2026"}</p>
      ) : (
        <>
          <form onSubmit={(e) => void save(e)}>
            <div class="field">
              <label for="summary-provider">Summary provider</label>
              <select id="summary-provider" value={provider}
                      onChange={(e) => void choose((e.currentTarget as HTMLSelectElement).value)}>
                {PROVIDERS.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
                {!PROVIDERS.some((p) => p.id === provider) && <option value={provider}>{provider}</option>}
              </select>
            </div>
            {isKeyed(provider) && (
              <div class="field">
                <label for="summary-key">{"API key for " + labelOf(provider)}</label>
                <input id="summary-key" type="password" autocomplete="off" spellcheck={false} aria-describedby="summary-key-state"
                       placeholder={storedKey !== "" ? "Leave empty to keep the stored key" : ""}
                       value={typedKey} onInput={(e) => setTypedKey((e.currentTarget as HTMLInputElement).value)} />
                <p id="summary-key-state" class="muted">{storedKey !== "" ? "A key is stored." : "No key is stored."}</p>
              </div>
            )}
            {custom && (
              <fieldset class="field" aria-label="Custom endpoint">
                <legend>Custom OpenAI-compatible endpoint</legend>
                <label for="custom-endpoint">Endpoint address</label>
                <input id="custom-endpoint" type="url" autocomplete="off" spellcheck={false} placeholder="https://host/v1"
                       value={endpoint} onInput={(e) => setEndpoint((e.currentTarget as HTMLInputElement).value)} />
                <label for="custom-key">API key for the endpoint</label>
                <input id="custom-key" type="password" autocomplete="off" spellcheck={false} aria-describedby="custom-key-state"
                       placeholder={storedEndpointKey ? "Leave empty to keep the stored key" : "Optional"}
                       value={endpointKey} onInput={(e) => setEndpointKey((e.currentTarget as HTMLInputElement).value)} />
                <p id="custom-key-state" class="muted">{storedEndpointKey ? "A key is stored." : "No key is stored."}</p>
                <label for="custom-max-tokens">Most tokens in a reply</label>
                <input id="custom-max-tokens" type="number" min={1} step={1} placeholder="Server default"
                       value={maxTokens} onInput={(e) => setMaxTokens((e.currentTarget as HTMLInputElement).value)} />
                <label for="custom-temperature">Temperature</label>
                <input id="custom-temperature" type="number" min={0} max={2} step={0.1} placeholder="Server default"
                       value={temperature} onInput={(e) => setTemperature((e.currentTarget as HTMLInputElement).value)} />
                <label for="custom-top-p">Top P</label>
                <input id="custom-top-p" type="number" min={0} max={1} step={0.05} placeholder="Server default"
                       value={topP} onInput={(e) => setTopP((e.currentTarget as HTMLInputElement).value)} />
              </fieldset>
            )}
            {custom ? (
              <div class="field">
                <label for="summary-model">Summary model</label>
                <input id="summary-model" type="text" autocomplete="off" spellcheck={false}
                       value={model} onInput={(e) => setModel((e.currentTarget as HTMLInputElement).value)} />
              </div>
            ) : (
              <SummaryModelChoice key={provider} models={models} model={model} allowOther={provider !== "builtin-ai"}
                                  emptyWords="No built-in model is on this computer yet: download one under Built-in models."
                                  onChange={setModel} />
            )}
            <div class="controls">
              {!custom && !["builtin-ai"].includes(provider) && (
                <button type="button" disabled={listing || (needsKeyToList(provider) && orNull(typedKey) === null && storedKey === "")}
                        onClick={() => void refreshModels(provider, orNull(typedKey) ?? orNull(storedKey))}>
                  {listing ? "Listing\u2026" : "List models"}
                </button>
              )}
              {custom && (
                <button type="button" disabled={testing} onClick={() => void test()}>
                  {testing ? "Testing\u2026" : "Test connection"}
                </button>
              )}
              <button type="submit" class="primary" disabled={saving || model.trim() === ""}>Save summary model</button>
            </div>
            {custom && (
              <p role="status" aria-label="Connection test result" class={testResult ? (testResult.ok ? "notice info" : "notice error") : ""}>
                {testResult?.text ?? ""}
              </p>
            )}
          </form>
          <div class="field summary-language">
            <label for="summary-language">Summary language</label>
            <select id="summary-language" value={language}
                    onChange={(e) => void chooseLanguage((e.currentTarget as HTMLSelectElement).value)}>
              {languages.map(([code, label]) => <option key={code} value={code}>{label}</option>)}
            </select>
            <p class="muted">Summaries, action items and e-mails are written in this language.</p>
          </div>
          <AutoSummarySetting provider={provider} />
        </>
      )}
    </section>
  );
}
