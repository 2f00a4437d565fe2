// The summary providers' names, and changes to the stored summary model configuration: the
// sections of the settings page each change their part and keep the rest as stored (a save without
// an Ollama address would clear it).
import { invoke } from "../bridge/client";
import type { ModelConfig } from "../bridge/meetings_commands";
import "../bridge/summary_settings_commands";

// The summary providers, and whether each needs an API key.
export const PROVIDERS: { id: string; label: string; keyed: boolean }[] = [
  { id: "openai", label: "OpenAI", keyed: true },
  { id: "claude", label: "Anthropic", keyed: true },
  { id: "groq", label: "Groq", keyed: true },
  { id: "openrouter", label: "OpenRouter", keyed: true },
  { id: "ollama", label: "Ollama", keyed: false },
  { id: "builtin-ai", label: "Built-in model", keyed: false },
  { id: "custom-openai", label: "Custom OpenAI-compatible endpoint", keyed: false },
];

export const labelOf = (provider: string) => PROVIDERS.find((p) => p.id === provider)?.label ?? provider;

export interface ModelConfigChange {
  provider?: string;
  model?: string;
  apiKey?: string | null;
  ollamaEndpoint?: string | null;
}

export async function readModelConfig(): Promise<ModelConfig | null> {
  return invoke("api_get_model_config");
}

export async function changeModelConfig(change: ModelConfigChange): Promise<void> {
  const current = await readModelConfig();
  const provider = change.provider ?? current?.provider;
  const model = change.model ?? current?.model;
  if (provider === undefined || model === undefined) {
    throw new Error("Choose a summary provider and model first.");
  }
  await invoke("api_save_model_config", {
    provider,
    model,
    whisperModel: current?.whisperModel ?? "large-v3",
    apiKey: change.apiKey ?? null,
    ollamaEndpoint: change.ollamaEndpoint !== undefined ? change.ollamaEndpoint : current?.ollamaEndpoint ?? null,
  });
}
