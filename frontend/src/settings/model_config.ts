// Changes to the stored summary model configuration: the sections of the settings page each
// change their part and keep the rest as stored (a save without an Ollama address would clear it).
import { invoke } from "../bridge/client";
import type { ModelConfig } from "../bridge/meetings_commands";
import "../bridge/summary_settings_commands";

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
