// Whether a meeting's summary is written by itself when its recording stops. The choice is kept
// under "autoSummary" in the program's store file "settings.json": true or false once the person
// has chosen; absent, it is on for a model that runs on this computer (the built-in model, or
// Ollama or a custom endpoint on a loopback address), and for a hosted provider the person is
// asked once.
import { invoke } from "../bridge/client";
import "../bridge/live_commands";
import type { ModelConfig } from "../bridge/meetings_commands";
import "../bridge/summary_settings_commands";
import "../bridge/builtin_model_commands";

const STORE = "settings.json";
const KEY = "autoSummary";

export async function readAutoSummary(): Promise<boolean | null> {
  const rid = await invoke("plugin:store|load", { path: STORE });
  const [value, present] = await invoke("plugin:store|get", { rid, key: KEY });
  return present && typeof value === "boolean" ? value : null;
}

export async function saveAutoSummary(value: boolean): Promise<void> {
  const rid = await invoke("plugin:store|load", { path: STORE });
  await invoke("plugin:store|set", { rid, key: KEY, value });
}

export function isLoopback(address: string): boolean {
  let host: string;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return false;
  }
  return host === "localhost" || host === "[::1]" || /^127(\.\d{1,3}){3}$/.test(host);
}

// The hosted provider's name, or null when the chosen model runs on this computer.
export async function hostedProvider(config: ModelConfig): Promise<string | null> {
  switch (config.provider) {
    case "builtin-ai":
      return null;
    case "ollama":
      // Without an address Ollama is asked on this computer.
      return config.ollamaEndpoint === null || config.ollamaEndpoint === "" || isLoopback(config.ollamaEndpoint) ? null : "your Ollama server";
    case "custom-openai": {
      const custom = await invoke("api_get_custom_openai_config");
      return custom !== null && isLoopback(custom.endpoint) ? null : "the custom endpoint";
    }
    case "openai":
      return "OpenAI";
    case "claude":
      return "Anthropic";
    case "groq":
      return "Groq";
    case "openrouter":
      return "OpenRouter";
    default:
      return config.provider;
  }
}

// What to do for a meeting that just stopped: write, ask first (naming the hosted provider), or nothing.
export type AutoSummaryPlan = { act: "write" } | { act: "ask"; provider: string } | { act: "none" };

export async function planAutoSummary(): Promise<AutoSummaryPlan> {
  const config = await invoke("api_get_model_config");
  if (!config || config.provider === "" || config.model === "") return { act: "none" };
  // A built-in model that is not on this computer yet writes nothing.
  if (config.provider === "builtin-ai" && !(await invoke("builtin_ai_is_model_ready", { modelName: config.model }).catch(() => false)))
    return { act: "none" };
  const chosen = await readAutoSummary();
  if (chosen === false) return { act: "none" };
  if (chosen === true) return { act: "write" };
  const hosted = await hostedProvider(config);
  return hosted === null ? { act: "write" } : { act: "ask", provider: hosted };
}

function sizeText(mb: number): string {
  return mb >= 1024 ? (mb / 1024).toFixed(1) + "\u00a0GB" : Math.round(mb) + "\u00a0MB";
}

// What a meeting's page says when summaries were left for later.
export const NO_SUMMARY_MODEL = "No summary model is chosen yet, so no summary is written. Choose one in the Summaries settings.";

// Why no summary can be written with the settings as they are, in one sentence; null when one can.
export async function summaryUnready(): Promise<string | null> {
  const config = await invoke("api_get_model_config");
  if (!config || config.provider === "" || config.model === "") return NO_SUMMARY_MODEL;
  if (config.provider !== "builtin-ai") return null;
  if (await invoke("builtin_ai_is_model_ready", { modelName: config.model }).catch(() => true)) return null;
  const info = await invoke("builtin_ai_get_model_info", { modelName: config.model }).catch(() => null);
  const size = info && info.size_mb > 0 ? " (" + sizeText(info.size_mb) + ")" : "";
  return "The built-in model is not downloaded yet" + size + ". Download it, or choose another provider.";
}
