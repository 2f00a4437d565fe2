#pragma once
// The language-model settings of one task (summary, action items, e-mail draft, question),
// resolved from the stored settings, and the one completion an insight task runs with them.
// Blocking; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "summary/llm_client.hpp"
#include "support/result.hpp"

namespace vl::summary {

struct LlmTaskConfig {
  LlmProvider provider = LlmProvider::OpenAI;
  std::string api_key;                          // empty when the provider takes none
  std::optional<std::string> ollama_endpoint;   // Ollama only, when stored
  std::optional<std::string> custom_endpoint;   // custom endpoint only
  std::optional<std::uint32_t> max_tokens;      // custom endpoint; for Ollama only as a task sets it
  std::optional<float> temperature;             // custom endpoint only
  std::optional<float> top_p;                   // custom endpoint only
  std::optional<std::map<std::string, std::string>> extra_headers;  // custom endpoint only
  std::uint64_t context_threshold = 0;          // prompt tokens the task may fill
  // The threshold is the window the model's own server reported (Ollama, the built-in model, a
  // custom server that tells it): a long transcript is summarised in parts.
  bool server_context = false;
  BuiltinGenerator builtin_generator;           // built-in model only, when a runner exists
  std::optional<rt::CancelToken> stop;          // ends the task's calls at any point (owner stopping)
};

// The model's whole window: the threshold and the reserve the settings resolution took off it.
std::uint64_t server_window(const LlmTaskConfig& config);

// Neighbours reached through small hooks that the composition root connects; without one, the
// built-in catalogue knows no model, no runner answers, no endpoint is the account's inference
// endpoint and no account is connected.
struct AccountAuth {
  std::string api_key;
  std::map<std::string, std::string> headers;
};
struct LlmTaskConnections {
  // The built-in catalogue's context size (tokens) for an exact model name.
  std::function<std::optional<std::uint32_t>(std::string_view model)> builtin_context_size;
  // True for the scheduling service's own inference endpoint.
  std::function<bool(std::string_view endpoint)> is_account_inference_endpoint;
  // The signed-in account's key and header map; none when no account is connected.
  std::function<std::optional<AccountAuth>(shell::App& app)> resolve_account_auth;
  // The built-in model runner.
  BuiltinGenerator builtin_generate;
  // Takes the running built-in runner out of use, so that the next generation starts a fresh
  // one; the old one ends once its requests are done. Returns at once.
  std::function<void()> retire_builtin_runner;
};

// Stops at the first failing step with its text ("Unsupported LLM provider: ...", "API key not
// found for ...", ...). The Ollama context lookup never fails the resolution (4000 instead), nor
// does the custom endpoint's (the hosted figure instead).
Result<LlmTaskConfig> resolve_llm_task_config(const LlmTaskConnections& connections, shell::App& app,
                                              const database::Pool& pool,
                                              std::string_view provider, std::string_view model_name);

// The completion parameters for this configuration (client, prompts and token still to fill).
CompletionParams completion_params(const LlmTaskConfig& config, std::string_view model_name);

// generate_completion with the configuration's values; its answer unchanged.
Result<std::string> run_llm_task_completion(const LlmHttpClient& client, const LlmTaskConfig& config,
                                            std::string_view model_name, std::string_view system_prompt,
                                            std::string_view user_prompt,
                                            const std::optional<std::filesystem::path>& app_data_dir,
                                            const std::optional<rt::CancelToken>& token);

// The English name of a language code ("de" -> "German", "zh-TW" -> "Chinese (Traditional)");
// anything else unchanged.
std::string language_name_for_code(std::string_view code);

// The application data folder when it can be determined.
std::optional<std::filesystem::path> task_app_data_dir();

}  // namespace vl::summary
