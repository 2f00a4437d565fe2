/*
 * Resolves a provider's stored settings into one LlmTaskConfig and turns that into completion
 * parameters. The resolution goes over the provider twice: first for credentials, endpoint and
 * sampling options, then for the number of prompt tokens a task may fill. The order matters,
 * because the context lookups use the endpoint, key and headers found in the first pass.
 * completion_params copies the result, and run_llm_task_completion adds the client, prompts and
 * token before it makes the call.
 */
#include "summary/llm_task.hpp"

#include <algorithm>

#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/setting.hpp"
#include "ollama/metadata.hpp"
#include "summary/endpoint_context.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::llm_task";
// The threshold where no server reports a window of its own.
constexpr std::uint64_t kHostedThreshold = 100000;
// Tokens held back from a reported window, so that the prompt cannot take all of it.
constexpr std::uint64_t kReserve = 300;

// The values are unsigned, so the comparison prevents a wrap: 8192 gives 7892, while 300 or less
// gives 0.
std::uint64_t less_reserve(std::uint64_t size) { return size > kReserve ? size - kReserve : 0; }

}  // namespace

// Undoes less_reserve for a reported size of 300 or more: 7892 gives 8192 again.
std::uint64_t server_window(const LlmTaskConfig& config) { return config.context_threshold + kReserve; }

Result<LlmTaskConfig> resolve_llm_task_config(const LlmTaskConnections& hooks, shell::App& app,
                                              const database::Pool& pool, std::string_view provider_text,
                                              std::string_view model_name) {
  auto provider = parse_llm_provider(provider_text);
  if (!provider) return provider.error();
  LlmTaskConfig config;
  config.provider = *provider;
  // Set in the first switch when the stored endpoint is the account's own; the second switch then
  // skips the context lookup.
  bool account_endpoint = false;
  if (config.provider == LlmProvider::BuiltInAI) config.builtin_generator = hooks.builtin_generate;

  switch (config.provider) {
    case LlmProvider::OpenAI:
    case LlmProvider::Claude:
    case LlmProvider::Groq:
    case LlmProvider::OpenRouter: {
      auto key = database::get_api_key(pool, provider_text);
      if (!key) return fail(fmt::format("Failed to retrieve API key for {}: {}", provider_text, key.error_text()));
      // No stored key and a stored empty one are treated alike: both end the resolution.
      if (!*key || (*key)->empty()) return fail(fmt::format("API key not found for {}", provider_text));
      config.api_key = **key;
      break;
    }
    case LlmProvider::Ollama: {
      auto settings = database::get_settings(pool);
      // A failed read is only logged. The endpoint then stays unset, just as when no settings are
      // stored.
      if (!settings)
        log::info(kTarget, "Failed to retrieve Ollama endpoint: {}, using default", settings.error_text());
      else if (*settings)
        config.ollama_endpoint = (*settings)->ollamaEndpoint;
      break;
    }
    case LlmProvider::CustomOpenAI: {
      auto stored = database::get_custom_openai_config(pool);
      if (!stored) return fail("Failed to retrieve custom OpenAI config: " + stored.error_text());
      if (!*stored) return fail("Custom OpenAI provider selected but no configuration found");
      auto custom = std::move(**stored);
      // The account's endpoint gets the signed-in account's key and headers in place of the stored
      // ones. With no account connected the resolution fails here and does not fall back to the
      // stored key.
      if (hooks.is_account_inference_endpoint && hooks.is_account_inference_endpoint(custom.endpoint)) {
        account_endpoint = true;
        auto auth = hooks.resolve_account_auth ? hooks.resolve_account_auth(app) : std::nullopt;
        if (!auth) return fail("vantiro account is disconnected");
        custom.apiKey = auth->api_key;
        custom.extraHeaders = auth->headers;
      }
      // The second switch dereferences this without a test, so it must be set on every path that
      // leaves this case normally.
      config.custom_endpoint = custom.endpoint;
      // Unlike for the hosted providers above, a missing key is no error here; it becomes an empty
      // string.
      config.api_key = custom.apiKey.value_or("");
      // A negative limit counts as none, since the cast would turn -1 into 4294967295.
      if (custom.maxTokens && *custom.maxTokens >= 0) config.max_tokens = static_cast<std::uint32_t>(*custom.maxTokens);
      config.temperature = custom.temperature;
      config.top_p = custom.topP;
      config.extra_headers = custom.extraHeaders;
      break;
    }
    case LlmProvider::BuiltInAI:
      break;
  }

  switch (config.provider) {
    case LlmProvider::BuiltInAI: {
      config.server_context = true;
      auto size = hooks.builtin_context_size ? hooks.builtin_context_size(model_name) : std::nullopt;
      if (size) {
        config.context_threshold = less_reserve(*size);
      } else {
        log::warn(kTarget, "Unknown model: {}, using default 2048", model_name);
        // That is 1748 prompt tokens: the assumed window less the same reserve as for a known
        // model.
        config.context_threshold = 2048 - kReserve;
      }
      break;
    }
    case LlmProvider::Ollama: {
      config.server_context = true;
      auto caches = app.try_state<ollama::OllamaMetadataCaches>();
      // Stands in when the app holds no shared caches; whatever the lookup stores in it is gone
      // after this call.
      ollama::OllamaMetadataCache uncached;
      auto metadata = ollama::fetch_ollama_model_context(caches ? caches->resolution : uncached,
                                                         std::string(model_name), config.ollama_endpoint);
      if (metadata) {
        config.context_threshold = less_reserve(metadata->context_size);
      } else {
        log::warn(kTarget, "Failed to fetch context for {}: {}. Using default 4000", model_name,
                  metadata.error_text());
        // server_context stays true on this path, so completion_params still passes a context
        // window to Ollama.
        config.context_threshold = 4000;
      }
      break;
    }
    case LlmProvider::CustomOpenAI: {
      // A self-hosted server often serves a small window; the account's endpoint takes the hosted figure.
      auto size = account_endpoint ? std::nullopt
                                   : fetch_endpoint_context(*config.custom_endpoint, config.api_key,
                                                            config.extra_headers, model_name);
      if (size) {
        log::info(kTarget, "Custom endpoint reports a context of {} tokens for {}", *size, model_name);
        config.context_threshold = less_reserve(*size);
        config.server_context = true;
      } else {
        // server_context stays false, which marks the figure as assumed and not reported by the
        // server.
        config.context_threshold = kHostedThreshold;
      }
      break;
    }
    // The providers left are OpenAI, Claude, Groq and OpenRouter, for which no context lookup is
    // made.
    default:
      config.context_threshold = kHostedThreshold;
  }
  return config;
}

CompletionParams completion_params(const LlmTaskConfig& config, std::string_view model_name) {
  CompletionParams p;
  p.provider = config.provider;
  p.model_name = std::string(model_name);
  p.api_key = config.api_key;
  p.ollama_endpoint = config.ollama_endpoint;
  p.custom_endpoint = config.custom_endpoint;
  p.max_tokens = config.max_tokens;
  // Only Ollama is given a window. The sum has 64 bits and the field 32, so it is capped first; a
  // bare cast would turn 4294967296 into 0.
  if (config.provider == LlmProvider::Ollama && config.server_context)
    p.context_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(server_window(config), 0xFFFFFFFFu));
  p.temperature = config.temperature;
  p.top_p = config.top_p;
  p.extra_headers = config.extra_headers;
  p.builtin_generator = config.builtin_generator;
  p.stop_token = config.stop;
  return p;
}

Result<std::string> run_llm_task_completion(const LlmHttpClient& client, const LlmTaskConfig& config,
                                            std::string_view model_name, std::string_view system_prompt,
                                            std::string_view user_prompt,
                                            const std::optional<std::filesystem::path>& app_data_dir,
                                            const std::optional<rt::CancelToken>& token) {
  auto p = completion_params(config, model_name);
  // Only the address is stored, so the parameters must not outlive `client`; here they end with
  // this call.
  p.client = &client;
  p.system_prompt = std::string(system_prompt);
  p.user_prompt = std::string(user_prompt);
  p.app_data_dir = app_data_dir;
  // This token belongs to the one call, while the stop token copied from the configuration serves
  // the whole task. Both are passed on.
  p.cancellation_token = token;
  return generate_completion(p);
}

std::string language_name_for_code(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"de", "German"},  {"es", "Spanish"},  {"fr", "French"},     {"it", "Italian"}, {"pt", "Portuguese"},
      {"nl", "Dutch"},   {"pl", "Polish"},   {"ru", "Russian"},    {"ja", "Japanese"}, {"zh", "Chinese"},
      {"ko", "Korean"},  {"ar", "Arabic"},   {"hi", "Hindi"},      {"tr", "Turkish"}, {"sv", "Swedish"},
      {"id", "Indonesian"}, {"en", "English"}, {"zh-TW", "Chinese (Traditional)"}};
  // The comparison is exact and minds letter case: "zh-TW" finds its own entry, but "zh-tw" comes
  // back as given.
  for (const auto& [c, name] : kNames)
    if (c == code) return std::string(name);
  return std::string(code);
}

std::optional<std::filesystem::path> task_app_data_dir() {
  auto dir = paths::app_data_dir();
  // The reason for the failure is dropped; the caller only learns that there is no folder.
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace vl::summary
