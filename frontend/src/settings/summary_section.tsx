// The language model that writes summaries, action items and answers: its provider and model
// with the provider's model list, the provider's key (entered masked, shown only as stored or
// not), the Ollama server's address, the custom OpenAI-compatible endpoint with its connection
// test, and the summary language, each stored as it changes; behind "More models" the catalogue of
// the chosen provider (the built-in models, or the models on the Ollama server).
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { CustomOpenAIConfig } from "../bridge/summary_settings_commands";
import "../bridge/summary_settings_commands";
import "../bridge/builtin_model_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { sentUnencrypted } from "../ui/unencrypted";
import { changeModelConfig, labelOf, PROVIDERS, readModelConfig } from "./model_config";
import { type ListedModel, SummaryModelChoice } from "./summary_model_choice";
import type { EventStream } from "../bridge/event_stream";
import { AutoSummarySetting } from "./auto_summary_setting";
import { markOf, SaveMark, useAutosave } from "./autosave";
import { BuiltinModelsSection } from "./builtin_models_section";
import { ChosenModelFacts } from "./chosen_model_facts";
import { MoreModels } from "./more_models";
import { OllamaProblem, OllamaSection } from "./ollama_section";
import { Details, problemNotice } from "../ui/problem";
import { useFirstRead } from "../ui/first_draw";


const SUMMARY_LANGUAGES: [string, string][] = [
  ["auto", "Same as the transcript"], ["en", "English"], ["es", "Spanish"], ["fr", "French"], ["de", "German"],
  ["pt", "Portuguese"], ["it", "Italian"], ["nl", "Dutch"], ["ru", "Russian"], ["zh", "Chinese (Simplified)"],
  ["zh-TW", "Chinese (Traditional)"], ["ja", "Japanese"], ["ko", "Korean"], ["ar", "Arabic"], ["hi", "Hindi"],
  ["tr", "Turkish"], ["pl", "Polish"], ["sv", "Swedish"], ["id", "Indonesian"],
];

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

// The built-in model summaries use best among those downloaded, or "" when none is.
async function bestBuiltinModel(): Promise<string> {
  return (await invoke("builtin_ai_get_available_summary_model").catch(() => null)) ?? "";
}

// What one save stores: the choice and the typed fields as they were at that moment.
interface Draft {
  provider: string;
  model: string;
  typedKey: string;
  endpoint: string;
  endpointKey: string;
  maxTokens: string;
  temperature: string;
  topP: string;
}

export function SummarySection({ events }: { events: EventStream }) {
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
  // `of`: the fields as they were tested.
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string; details?: string | undefined; of: string } | null>(null);
  const [language, setLanguage] = useState("auto");
  const [ollamaEndpoint, setOllamaEndpoint] = useState("");
  const [notice, setNotice] = useState<Notice | null>(null);
  const [ollamaProblem, setOllamaProblem] = useState<string | null>(null);
  // Until the stored settings are read the form is not shown: their arrival would undo a choice.
  const [loaded, setLoaded] = useState(false);
  useFirstRead(loaded && !listing);

  const custom = provider === "custom-openai";
  // As chosen now, for an answer that arrives after a later choice.
  const chosenNow = useRef(provider);
  chosenNow.current = provider;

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
      if (turn === listed.current) {
        setModels(found);
        setOllamaProblem(null);
      }
    } catch (error) {
      if (turn !== listed.current) return;
      setModels([]);
      // No Ollama at the address is said below the address, to be changed there.
      if (chosen === "ollama") setOllamaProblem(messageOf(error));
      else setNotice(problemNotice("Could not list the " + labelOf(chosen) + " models:", messageOf(error)));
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
        setOllamaEndpoint(config?.ollamaEndpoint ?? "");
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

  const saver = useAutosave(async (d: Draft, latest) => {
    const isCustom = d.provider === "custom-openai";
    const name = d.model.trim();
    if (isCustom) {
      await invoke("api_save_custom_openai_config", {
        endpoint: d.endpoint,
        apiKey: orNull(d.endpointKey) ?? storedEndpoint?.apiKey ?? null,
        model: name,
        maxTokens: numberOrNull(d.maxTokens),
        temperature: numberOrNull(d.temperature),
        topP: numberOrNull(d.topP),
      });
      const kept = await invoke("api_get_custom_openai_config");
      if (latest()) {
        setStoredEndpoint(kept);
        setEndpointKey("");
      }
    }
    await changeModelConfig({ provider: d.provider, model: name, apiKey: isCustom ? null : orNull(d.typedKey) });
    setSaved({ provider: d.provider, model: name });
    if (!isCustom && orNull(d.typedKey) !== null) {
      const key = await invoke("api_get_api_key", { provider: d.provider });
      if (latest()) {
        setTypedKey("");
        setStoredKey(key);
        if (needsKeyToList(d.provider)) void refreshModels(d.provider, orNull(key));
      }
    }
    return "Saved: " + labelOf(d.provider) + ", " + name;
  });

  const draft = (patch: Partial<Draft> = {}): Draft => ({
    provider, model, typedKey, endpoint, endpointKey, maxTokens, temperature, topP, ...patch,
  });
  // Stores the draft when it names a model (and, for the custom endpoint, its address); until then
  // it waits for them.
  const store = (d: Draft, typed: boolean) => {
    if (d.model.trim() === "" || (d.provider === "custom-openai" && d.endpoint.trim() === "")) {
      saver.drop();
      return;
    }
    if (typed) saver.later(d);
    else saver.now(d);
  };

  const choose = async (chosen: string) => {
    setProvider(chosen);
    setTypedKey("");
    setModels(null);
    setNotice(null);
    let next = chosen === "custom-openai" ? storedEndpoint?.model ?? "" : saved?.provider === chosen ? saved.model : "";
    setModel(next);
    // The built-in provider starts with the best model on this computer.
    if (chosen === "builtin-ai" && next === "") {
      next = await bestBuiltinModel();
      if (chosenNow.current !== chosen) return;
      setModel(next);
    }
    store(draft({ provider: chosen, model: next, typedKey: "" }), false);
    try {
      const key = isKeyed(chosen) ? await invoke("api_get_api_key", { provider: chosen }) : "";
      setStoredKey(key);
      await refreshModels(chosen, orNull(key));
    } catch (error) {
      setNotice({ kind: "error", text: "The stored key could not be read: " + messageOf(error) });
    }
  };

  const chooseModel = (name: string, typed: boolean) => {
    setModel(name);
    store(draft({ model: name }), typed);
  };

  // A typed key is stored once its field is left.
  const leaveKey = () => {
    if (orNull(typedKey) !== null) store(draft(), false);
  };

  const customField = (patch: Partial<Draft>) => store(draft(patch), true);

  const ollamaSaver = useAutosave(async (address: string, latest) => {
    const target = orNull(address.trim());
    await changeModelConfig({ ollamaEndpoint: target });
    if (latest()) void refreshModels("ollama", null);
    return target === null ? "Saved: Ollama on this computer" : "Saved: Ollama address";
  });

  const customArgs = () => ({
    endpoint,
    // A key left empty keeps the stored one.
    apiKey: orNull(endpointKey) ?? storedEndpoint?.apiKey ?? null,
    model: model.trim(),
  });

  const test = async () => {
    setTesting(true);
    setTestResult(null);
    const of = JSON.stringify(customArgs());
    try {
      const args = customArgs();
      const result = await invoke("api_test_custom_openai_connection", args);
      const text = result.message + " (HTTP " + result.http_status + ").";
      const { warning } = await invoke("probe_custom_openai_window", { endpoint: args.endpoint, model: args.model });
      setTestResult(warning !== null ? { ok: false, text: text + " " + warning, of } : { ok: true, text, of });
    } catch (error) {
      const failed = problemNotice("The connection test failed:", messageOf(error));
      setTestResult({ ok: false, text: failed.text, details: failed.details, of });
    } finally {
      setTesting(false);
    }
  };

  const languageSaver = useAutosave(async (code: string) => {
    await invoke("api_save_summary_language", { language: code });
    return "Saved: " + (SUMMARY_LANGUAGES.find(([c]) => c === code)?.[1] ?? code);
  });
  const chooseLanguage = (code: string) => {
    setLanguage(code);
    languageSaver.now(code);
  };

  const languages = SUMMARY_LANGUAGES.some(([c]) => c === language) ? SUMMARY_LANGUAGES : [...SUMMARY_LANGUAGES, [language, language] as [string, string]];
  const storedEndpointKey = (storedEndpoint?.apiKey ?? "") !== "";

  const mark = markOf(saver, ollamaSaver, languageSaver);
  // The endpoint as saved failed its test: the mark says so instead of a tick.
  const failing = custom && testResult !== null && !testResult.ok && testResult.of === JSON.stringify(customArgs())
    ? "its connection test failed." : null;
  const waitsForModel = loaded && model.trim() === "" && !(models !== null && models.length === 0 && provider === "builtin-ai");
  const waitsForAddress = custom && endpoint.trim() === "";

  return (
    <section class="card" aria-labelledby="summary-heading">
      <h2 id="summary-heading">Summary model</h2>
      <SaveMark state={mark} failing={failing} />
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Summary notice" />
      {!loaded ? (
        <p class="muted">Reading the summary settings{"\u2026"}</p>
      ) : (
        <>
          <form onSubmit={(e) => { e.preventDefault(); void saver.flush(); }}>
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
                       value={typedKey} onInput={(e) => setTypedKey((e.currentTarget as HTMLInputElement).value)}
                       onBlur={leaveKey} />
                <p id="summary-key-state" class="muted">{storedKey !== "" ? "A key is stored." : "No key is stored."}</p>
              </div>
            )}
            {provider === "ollama" && (
              <div class="field">
                <label for="ollama-endpoint">Ollama server address</label>
                <input id="ollama-endpoint" type="url" autocomplete="off" spellcheck={false} placeholder="This computer (default)"
                       value={ollamaEndpoint}
                       onInput={(e) => {
                         const value = (e.currentTarget as HTMLInputElement).value;
                         setOllamaEndpoint(value);
                         ollamaSaver.later(value);
                       }}
                       onBlur={() => void ollamaSaver.flush()} />
                {ollamaProblem !== null && <OllamaProblem raw={ollamaProblem} label="Ollama address problem" />}
              </div>
            )}
            {custom && (
              <fieldset class="field" aria-label="Custom endpoint">
                <legend>Custom OpenAI-compatible endpoint</legend>
                <label for="custom-endpoint">Endpoint address</label>
                <input id="custom-endpoint" type="url" autocomplete="off" spellcheck={false} placeholder="https://host/v1"
                       aria-describedby={sentUnencrypted(endpoint) ? "custom-endpoint-unencrypted" : undefined}
                       value={endpoint} onInput={(e) => {
                         const value = (e.currentTarget as HTMLInputElement).value;
                         setEndpoint(value);
                         customField({ endpoint: value });
                       }} />
                {sentUnencrypted(endpoint) && (
                  <p class="hint" id="custom-endpoint-unencrypted">
                    This address is not encrypted (http://): the API key and the meeting texts can be read on the way to it.
                  </p>
                )}
                <label for="custom-key">API key for the endpoint</label>
                <input id="custom-key" type="password" autocomplete="off" spellcheck={false} aria-describedby="custom-key-state"
                       placeholder={storedEndpointKey ? "Leave empty to keep the stored key" : "Optional"}
                       value={endpointKey} onInput={(e) => setEndpointKey((e.currentTarget as HTMLInputElement).value)}
                       onBlur={() => { if (endpointKey !== "") store(draft(), false); }} />
                <p id="custom-key-state" class="muted">{storedEndpointKey ? "A key is stored." : "No key is stored."}</p>
                <div class="custom-numbers">
                  <span>
                    <label for="custom-max-tokens">Most tokens in a reply</label>
                    <input id="custom-max-tokens" type="number" min={1} step={1} placeholder="Server default"
                           value={maxTokens} onInput={(e) => {
                             const value = (e.currentTarget as HTMLInputElement).value;
                             setMaxTokens(value);
                             customField({ maxTokens: value });
                           }} />
                  </span>
                  <span>
                    <label for="custom-temperature">Temperature</label>
                    <input id="custom-temperature" type="number" min={0} max={2} step={0.1} placeholder="Server default"
                           value={temperature} onInput={(e) => {
                             const value = (e.currentTarget as HTMLInputElement).value;
                             setTemperature(value);
                             customField({ temperature: value });
                           }} />
                  </span>
                  <span>
                    <label for="custom-top-p">Top P</label>
                    <input id="custom-top-p" type="number" min={0} max={1} step={0.05} placeholder="Server default"
                           value={topP} onInput={(e) => {
                             const value = (e.currentTarget as HTMLInputElement).value;
                             setTopP(value);
                             customField({ topP: value });
                           }} />
                  </span>
                </div>
              </fieldset>
            )}
            {custom ? (
              <div class="field">
                <label for="summary-model">Summary model</label>
                <input id="summary-model" type="text" autocomplete="off" spellcheck={false}
                       value={model} onInput={(e) => chooseModel((e.currentTarget as HTMLInputElement).value, true)} />
              </div>
            ) : (
              <>
                <SummaryModelChoice key={provider} models={models} model={model} allowOther={provider !== "builtin-ai"}
                                    emptyWords={model.trim() === "" ? "No built-in model is on this computer yet, so the built-in model is not saved as the " +
                                                "summary provider until one is there: download one under More models below." : ""}
                                    onChange={chooseModel} />
                <ChosenModelFacts provider={provider} model={model.trim()} listed={models}
                                  onUse={(name) => chooseModel(name, false)} />
              </>
            )}
            {waitsForModel && <p class="muted" role="note">{"Choose a model to use " + labelOf(provider) + " for summaries."}</p>}
            {!waitsForModel && waitsForAddress && <p class="muted" role="note">Enter the endpoint{"\u2019"}s address to use it for summaries.</p>}
            {(!custom && provider !== "builtin-ai" || custom) && (
              <div class="controls">
                {!custom && provider !== "builtin-ai" && (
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
              </div>
            )}
            {custom && (
              <div role="status" aria-label="Connection test result" class={testResult ? (testResult.ok ? "notice info" : "notice error") : ""}>
                <span>
                  {testResult?.text ?? ""}
                  {testResult?.details !== undefined && <Details raw={testResult.details} />}
                </span>
              </div>
            )}
          </form>
          <div class="field summary-language">
            <label for="summary-language">Summary language</label>
            <select id="summary-language" value={language}
                    onChange={(e) => chooseLanguage((e.currentTarget as HTMLSelectElement).value)}>
              {languages.map(([code, label]) => <option key={code} value={code}>{label}</option>)}
            </select>
            <p class="muted">Summaries, action items and e-mails are written in this language.</p>
          </div>
          <AutoSummarySetting stored={saved === null ? "" : saved.provider + "\u0000" + saved.model} />
          {(provider === "builtin-ai" || provider === "ollama") && (
            <MoreModels>
              {provider === "builtin-ai"
                ? <BuiltinModelsSection events={events} onChanged={() => void refreshModels("builtin-ai", null)}
                                         onUse={(name) => { setModel(name); setSaved({ provider: "builtin-ai", model: name }); }} />
                : <OllamaSection events={events} endpoint={orNull(ollamaEndpoint.trim())}
                                 onChanged={() => void refreshModels("ollama", null)} />}
            </MoreModels>
          )}
        </>
      )}
    </section>
  );
}
