// The set-up step for summaries: the built-in model recommended for this computer downloaded with
// its progress, a language-model server checked at its address, or later (or, when summaries work
// already, keeping them as they are). Nothing is stored until set-up finishes: then `store` saves
// the choice as the summary provider.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { BuiltinModelInfo } from "../bridge/builtin_model_commands";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/builtin_model_commands";
import "../bridge/settings_commands";
import "../bridge/summary_settings_commands";
import { useBuiltinDownloads } from "../settings/builtin_download";
import { memoryWords } from "../settings/builtin_model_words";
import { downloadFailureWords } from "../settings/download_failure";
import { DownloadProgress } from "../settings/download_progress";
import { sizeWords } from "../settings/model_card";
import { changeModelConfig, labelOf, readModelConfig } from "../settings/model_config";
import { summaryUnready } from "../meetings/auto_summary";
import { Details, problemNotice } from "../ui/problem";

export type SummaryWay = "builtin" | "server" | "later";
type ServerKind = "openai" | "ollama";

interface Check {
  // The fields as they were checked; a change asks for a new check.
  of: string;
  ok: boolean;
  text: string;
  details?: string | undefined;
  models?: string[];
}

// "Gemma 4 E4B (Recommended)" reads as "Gemma 4 E4B" in a sentence.
const shortName = (model: BuiltinModelInfo) => model.display_name.replace(/\s*\([^)]*\)$/, "");

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

// `libraryReady`: the meeting library is open, so that the stored summary model can be read.
export function useSummaryStep(events: EventStream, libraryReady: boolean) {
  const [way, setWay] = useState<SummaryWay>("builtin");
  const [builtin, setBuiltin] = useState<BuiltinModelInfo | null>(null);
  const [builtinProblem, setBuiltinProblem] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [cancelNotice, setCancelNotice] = useState<string | null>(null);
  const fetches = useBuiltinDownloads(events);
  const [kind, setKind] = useState<ServerKind>("openai");
  const [address, setAddress] = useState("");
  const [model, setModel] = useState("");
  const [key, setKey] = useState("");
  const [checking, setChecking] = useState(false);
  const [check, setCheck] = useState<Check | null>(null);
  // The summary model in use when it can write already, such as in a library brought over.
  const [current, setCurrent] = useState<string | null>(null);

  const readBuiltin = async (name: string) => {
    try {
      setBuiltin(await invoke("builtin_ai_get_model_info", { modelName: name }));
    } catch (error) {
      setBuiltinProblem("The built-in models could not be read: " + messageOf(error));
    }
  };

  useEffect(() => {
    void invoke("builtin_ai_get_recommended_model").then(readBuiltin, (error) =>
      setBuiltinProblem("The built-in models could not be read: " + messageOf(error)));
  }, []);

  useEffect(() => {
    if (!libraryReady) return;
    void Promise.all([readModelConfig(), summaryUnready()]).then(([config, why]) => {
      if (config === null || config.provider === "" || why !== null) return;
      setCurrent(labelOf(config.provider) + ", " + config.model);
      setWay("later");
    }, () => {});
  }, [libraryReady]);

  const download = async () => {
    if (builtin === null) return;
    setFailure(null);
    setCancelNotice(null);
    const end = await fetches.download(builtin.name);
    if (end.ended === "failed") setFailure(end.error);
    if (end.ended === "cancelled") setCancelNotice("The download of " + shortName(builtin) + " was cancelled.");
    await readBuiltin(builtin.name);
  };
  // A cancel that was refused is said beside the download.
  const cancel = async () => {
    if (builtin === null) return;
    const problem = await fetches.cancel(builtin.name);
    if (problem !== null) setCancelNotice(problem.text);
  };

  const fields = () => JSON.stringify([kind, address.trim(), kind === "openai" ? model.trim() : "", kind === "openai" ? key : ""]);
  const checked = check !== null && check.ok && check.of === fields();

  const runCheck = async () => {
    const of = fields();
    setChecking(true);
    setCheck(null);
    try {
      if (kind === "openai") {
        await invoke("api_test_custom_openai_connection", { endpoint: address.trim(), apiKey: key === "" ? null : key, model: model.trim() });
        const { warning } = await invoke("probe_custom_openai_window", { endpoint: address.trim(), model: model.trim() });
        setCheck(warning !== null
          ? { of, ok: false, text: warning }
          : { of, ok: true, text: "Connected: " + model.trim() + " on " + hostOf(address.trim()) + " answered." });
      } else {
        const listed = (await invoke("get_ollama_models", { endpoint: address.trim() })).map((m) => m.name);
        if (listed.length === 0) {
          setCheck({ of, ok: false, text: "The Ollama server answers, but has no models yet. Download one there, then check again." });
        } else {
          setModel(listed.includes(model) ? model : listed[0]!);
          setCheck({ of, ok: true, text: "Connected: the Ollama server has " + listed.length + (listed.length === 1 ? " model." : " models."), models: listed });
        }
      }
    } catch (error) {
      const failed = problemNotice("The connection check failed:", messageOf(error));
      setCheck({ of, ok: false, text: failed.text, details: failed.details });
    } finally {
      setChecking(false);
    }
  };

  const builtinReady = builtin?.status.type === "available";
  const ready = way === "later" || (way === "builtin" ? builtinReady : checked && model.trim() !== "");

  // What writes the summaries once set-up is done, for the finish card; null for later.
  const words = way === "later" ? current
    : way === "builtin" ? (builtin ? shortName(builtin) + " on this computer" : "the built-in model")
    : model.trim() + " on " + hostOf(address.trim());

  // Why the finish waits, or null.
  const waits = ready ? null
    : way === "builtin" ? (fetches.downloads[builtin?.name ?? ""] ? "Wait for the download to finish, or choose \u201cSet up later\u201d."
      : "Download the built-in model first, or choose another way.")
    : address.trim() === "" || (kind === "openai" && model.trim() === "") ? "Enter the server\u2019s address" + (kind === "openai" ? " and model" : "") + " first."
    : "Check the connection to the server first.";

  // Saves the chosen way as the summary provider; later keeps what is stored.
  const store = async () => {
    if (way === "builtin" && builtin !== null) await changeModelConfig({ provider: "builtin-ai", model: builtin.name, apiKey: null });
    if (way !== "server") return;
    if (kind === "openai") {
      await invoke("api_save_custom_openai_config", {
        endpoint: address.trim(), apiKey: key === "" ? null : key, model: model.trim(), maxTokens: null, temperature: null, topP: null,
      });
      await changeModelConfig({ provider: "custom-openai", model: model.trim(), apiKey: null });
    } else {
      await changeModelConfig({ provider: "ollama", model, apiKey: null, ollamaEndpoint: address.trim() });
    }
  };

  return {
    way, setWay, current, builtin, builtinProblem, failure, cancelNotice, fetches, download, cancel,
    kind, setKind: (next: ServerKind) => {
      // Each kind names its models its own way.
      setKind(next);
      setModel("");
      setCheck(null);
    },
    address, setAddress, model, setModel, key, setKey,
    checking, check, checked, runCheck, ready, words, waits, store,
    // The built-in model that completing stores, when that is the way chosen.
    completionModel: way === "builtin" && builtin !== null ? builtin.name : null,
  };
}

export type SummaryStep = ReturnType<typeof useSummaryStep>;

function BuiltinChoice({ step }: { step: SummaryStep }) {
  const { builtin, fetches, failure } = step;
  if (step.builtinProblem !== null) return <p class="inline-error" role="alert">{step.builtinProblem}</p>;
  if (builtin === null) return <p class="muted" role="status">Looking for the built-in models{"\u2026"}</p>;
  const name = shortName(builtin);
  if (builtin.status.type === "available") return <p class="ok" role="status" aria-label="Summary model">{name} is on this computer.</p>;
  const running = fetches.downloads[builtin.name];
  if (running) {
    return (
      <>
        <DownloadProgress name={name} state={running} cancelling={fetches.cancelling[builtin.name] === true}
                          onCancel={() => void step.cancel()} />
        {step.cancelNotice !== null && <p class="muted" role="status">{step.cancelNotice}</p>}
      </>
    );
  }
  const button = (
    <button type="button" class="primary" onClick={() => void step.download()}>
      {failure !== null ? "Try again" : "Download " + name + " (" + sizeWords(builtin.size_mb) + ")"}
    </button>
  );
  if (failure !== null) {
    return (
      <div class="download-failed" role="alert" aria-label="Download problem">
        <p>{name} was not downloaded. {downloadFailureWords(failure)}</p>
        {button}
      </div>
    );
  }
  return (
    <>
      {step.cancelNotice !== null && <p class="muted" role="status">{step.cancelNotice}</p>}
      {button}
    </>
  );
}

function ServerChoice({ step }: { step: SummaryStep }) {
  const { kind, check } = step;
  const value = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
  return (
    <div class="service-fields">
      <div class="field">
        <label for="first-launch-server-kind">Kind of server</label>
        <select id="first-launch-server-kind" value={kind} onChange={(e) => step.setKind(value(e) as ServerKind)}>
          <option value="openai">OpenAI-compatible server</option>
          <option value="ollama">Ollama</option>
        </select>
      </div>
      <div class="field">
        <label for="first-launch-server-address">Server address</label>
        <input id="first-launch-server-address" type="url" autocomplete="off" spellcheck={false}
               placeholder={kind === "openai" ? "http://localhost:8080/v1" : "http://localhost:11434"}
               value={step.address} onInput={(e) => step.setAddress(value(e))} />
      </div>
      {kind === "openai" && (
        <>
          <div class="field">
            <label for="first-launch-server-model">Model</label>
            <input id="first-launch-server-model" type="text" autocomplete="off" spellcheck={false}
                   value={step.model} onInput={(e) => step.setModel(value(e))} />
          </div>
          <div class="field">
            <label for="first-launch-server-key">API key</label>
            <input id="first-launch-server-key" type="password" autocomplete="off" spellcheck={false} placeholder="Only if the server needs one"
                   value={step.key} onInput={(e) => step.setKey(value(e))} />
          </div>
        </>
      )}
      {kind === "ollama" && step.checked && check?.models && (
        <div class="field">
          <label for="first-launch-server-model">Model</label>
          <select id="first-launch-server-model" value={step.model} onChange={(e) => step.setModel(value(e))}>
            {check.models.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        </div>
      )}
      <div class="controls">
        <button type="button" disabled={step.checking || step.address.trim() === "" || (kind === "openai" && step.model.trim() === "")}
                onClick={() => void step.runCheck()}>
          {step.checking ? "Checking\u2026" : "Check connection"}
        </button>
      </div>
      <div role="status" aria-label="Server check" class={check ? (check.ok ? "notice info" : "notice error") : ""}>
        <span>
          {check?.text ?? ""}
          {check?.details !== undefined && <Details raw={check.details} />}
        </span>
      </div>
    </div>
  );
}

export function SummaryStepCard({ step }: { step: SummaryStep }) {
  const builtin = step.builtin;
  const about = builtin === null ? "" : [shortName(builtin) + ", a download of " + sizeWords(builtin.size_mb), memoryWords(builtin.size_mb)]
    .filter((part) => part !== null).join("; ") + ".";
  return (
    <section class="card" aria-labelledby="summary-step-heading">
      <h2 id="summary-step-heading">Choose how summaries are written</h2>
      <p class="muted">When a recording stops, a language model writes its summary and action items.</p>
      <fieldset class="choices">
        <legend>Summaries</legend>
        <label class="choice">
          <input type="radio" name="summary-way" value="builtin" checked={step.way === "builtin"} onChange={() => step.setWay("builtin")} />
          <span>
            <strong>The built-in model, on this computer</strong>
            <span class="muted">Meetings never leave this computer. {about}</span>
          </span>
        </label>
        <label class="choice">
          <input type="radio" name="summary-way" value="server" checked={step.way === "server"} onChange={() => step.setWay("server")} />
          <span>
            <strong>A language-model server</strong>
            <span class="muted">An OpenAI-compatible server or Ollama, on this computer or on your network, at an address you enter.</span>
          </span>
        </label>
        <label class="choice">
          <input type="radio" name="summary-way" value="later" checked={step.way === "later"} onChange={() => step.setWay("later")} />
          {step.current === null ? (
            <span>
              <strong>Set up later</strong>
              <span class="muted">Meetings are recorded and transcribed, and no summary is written until you choose a model in Settings {"\u2192"} Summaries.</span>
            </span>
          ) : (
            <span>
              <strong>Keep the current choice</strong>
              <span class="muted">Summaries are written by {step.current}, as they are now.</span>
            </span>
          )}
        </label>
      </fieldset>
      {step.way === "builtin" && <div class="model-download"><BuiltinChoice step={step} /></div>}
      {step.way === "server" && <ServerChoice step={step} />}
    </section>
  );
}
