// The settings page's commands on the summary model, its keys and language, OpenRouter's model
// list and the custom OpenAI-compatible endpoint, added to the bridge's table of command
// signatures.
import "./commands";
import "./meetings_commands";

type NoArgs = Record<string, never>;
type Saved = { status: "success"; message: string };

export interface OpenRouterModel {
  id: string;
  name: string;
  context_length: number | null;
  prompt_price: string | null;
  completion_price: string | null;
}

// A hosted provider's listed model; Groq adds its owner, Anthropic a display name.
export interface HostedModel {
  id: string;
  owned_by?: string | null;
  display_name?: string | null;
}

export interface CustomOpenAIConfig {
  endpoint: string;
  apiKey: string | null;
  model: string;
  maxTokens: number | null;
  temperature: number | null;
  topP: number | null;
  extraHeaders: Record<string, string> | null;
}

export interface ConnectionTestResult {
  status: "success";
  message: string;
  http_status: number;
}

// The window a custom endpoint names for a model, and a warning when it is too small for a summary.
export interface EndpointWindow {
  context_window: number | null;
  warning: string | null;
}

type KeyArg = { apiKey: string | null };

declare module "./commands" {
  interface Commands {
    api_save_model_config: {
      args: { provider: string; model: string; whisperModel: string; apiKey: string | null; ollamaEndpoint: string | null };
      result: Saved;
    };
    api_get_api_key: { args: { provider: string }; result: string };
    api_get_summary_language: { args: NoArgs; result: string };
    api_save_summary_language: { args: { language: string }; result: Saved };
    get_openrouter_models: { args: NoArgs; result: OpenRouterModel[] };
    get_openai_models: { args: KeyArg; result: HostedModel[] };
    get_groq_models: { args: KeyArg; result: HostedModel[] };
    get_anthropic_models: { args: KeyArg; result: HostedModel[] };
    api_get_custom_openai_config: { args: NoArgs; result: CustomOpenAIConfig | null };
    api_save_custom_openai_config: {
      args: {
        endpoint: string;
        apiKey: string | null;
        model: string;
        maxTokens: number | null;
        temperature: number | null;
        topP: number | null;
      };
      result: Saved;
    };
    api_test_custom_openai_connection: {
      args: { endpoint: string; apiKey: string | null; model: string };
      result: ConnectionTestResult;
    };
    // Asked without a key, after a passed test.
    probe_custom_openai_window: { args: { endpoint: string; model: string }; result: EndpointWindow };
  }
}
