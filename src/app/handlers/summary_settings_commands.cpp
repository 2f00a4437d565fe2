/*
 * Stores and reads back the choices made for summaries: provider and model, API keys, the summary
 * language and a custom OpenAI-compatible endpoint. Each handler reads its arguments, stops at the
 * first one that fails, and then works through the database pool or a network helper. The custom
 * endpoint has its own configuration, key included, apart from the per-provider keys, so the
 * general save leaves that key alone. Two of the handlers also use SummaryService, for hooks that
 * may be unset and are tested before they are called. The handlers are private to the file and
 * leave it through the table at the end.
 */
#include "app/handlers/summary_settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/settings_reply.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/setting.hpp"
#include "database/repositories/summary_settings.hpp"
#include "database/state.hpp"
#include "summary/custom_openai_endpoint.hpp"
#include "summary/openrouter_models.hpp"
#include "summary/summary_service.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

// Makes an absent endpoint readable in the log; what gets stored is the optional itself.
std::string endpoint_text(const std::optional<std::string>& endpoint) { return endpoint ? *endpoint : "(none)"; }

// Checks the provider, writes the model choice, writes the key if there is one to write, and last
// retires the built-in runner. Each step returns on failure, so the later ones run only after the
// earlier ones succeeded.
CommandResult api_save_model_config(CommandContext& context) {
  auto provider = context.arg<std::string>("provider");
  if (!provider) return provider.error();
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  auto whisper_model = context.arg<std::string>("whisperModel");
  if (!whisper_model) return whisper_model.error();
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  auto ollama_endpoint = context.optional_arg<std::string>("ollamaEndpoint");
  if (!ollama_endpoint) return ollama_endpoint.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  const auto& pool = (*state)->db_manager.pool();

  log::info(kTarget,
            "\U0001f4be api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', "
            "ollamaEndpoint={}",
            *provider, *model, *whisper_model, endpoint_text(*ollama_endpoint));
  // A stored unknown provider would make every later read fail.
  if (!database::is_summary_provider(*provider)) {
    // These names are written out by hand, so a provider added to is_summary_provider has to be
    // added here for the message to stay true.
    const std::string refused = fmt::format(
        "Unknown summary provider '{}': choose openai, claude, groq, ollama, openrouter, builtin-ai or custom-openai",
        *provider);
    log::error(kTarget, "\u274c Failed to save model config to database: {}", refused);
    return fail(refused);
  }
  // This write and the key's below are separate calls: when the key fails, the command reports an
  // error although the model choice went through.
  if (auto stored = database::save_model_config(pool, *provider, *model, *whisper_model, *ollama_endpoint); !stored) {
    log::error(kTarget, "\u274c Failed to save model config to database: {}", stored.error_text());
    return stored.error();
  }
  // An absent or empty key means no change: saving "openai" with an empty key updates the model
  // and skips save_api_key. For custom-openai the key belongs to api_save_custom_openai_config.
  if (*key && !(*key)->empty() && *provider != "custom-openai") {
    log::info(kTarget, "\U0001f511 API key provided, saving...");
    if (auto stored = database::save_api_key(pool, *provider, **key); !stored) {
      log::error(kTarget, "\u274c Failed to save API key: {}", stored.error_text());
      return stored.error();
    }
  }
  // Both the service and its hook are optional here, so the save also succeeds without them. It
  // comes after the writes, so a refused or failed save does not touch the runner, and it runs
  // whichever provider was chosen.
  if (auto service = context.app().try_state<SummaryService>(); service && service->connections.retire_builtin_runner)
    service->connections.retire_builtin_runner();
  log::info(kTarget, "\u2705 Successfully saved model configuration to database");
  return app::settings_saved("Model configuration saved successfully");
}

// Looks up the key of the provider named in the call, which need not be the one currently chosen
// in the settings.
CommandResult api_get_api_key(CommandContext& context) {
  auto provider = context.arg<std::string>("provider");
  if (!provider) return provider.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();

  log::info(kTarget, "api_get_api_key called (native) for provider '{}'", *provider);
  auto key = database::get_api_key((*state)->db_manager.pool(), *provider);
  if (!key) {
    log::error(kTarget, "Failed to get API key for provider '{}': {}", *provider, key.error_text());
    return key.error();
  }
  log::info(kTarget, "Successfully retrieved API key for provider '{}'.", *provider);
  // No stored key reads as an empty string here, whereas api_get_model_config answers null for the
  // same case.
  return nlohmann::ordered_json(key->value_or(""));
}

// The language goes to the database as it was sent; this handler does not compare it with a list.
CommandResult api_save_summary_language(CommandContext& context) {
  auto language = context.arg<std::string>("language");
  if (!language) return language.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();

  log::info(kTarget, "api_save_summary_language called with language: {}", *language);
  if (auto stored = database::save_summary_language((*state)->db_manager.pool(), *language); !stored) {
    log::error(kTarget, "Failed to save summary language: {}", stored.error_text());
    return stored.error();
  }
  log::info(kTarget, "Summary language saved successfully: {}", *language);
  return app::settings_saved("Summary language saved successfully");
}

CommandResult api_get_summary_language(CommandContext& context) {
  auto state = context.state<database::AppState>();
  if (!state) return state.error();

  log::info(kTarget, "api_get_summary_language called (native)");
  auto language = database::get_summary_language((*state)->db_manager.pool());
  if (!language) {
    log::error(kTarget, "Failed to get summary language: {}", language.error_text());
    return language.error();
  }
  // Nothing stored is not an error: the caller gets "auto". A failed read is reported above and
  // does not fall back.
  if (!*language) {
    log::info(kTarget, "No summary language found, returning default 'auto'");
    return nlohmann::ordered_json("auto");
  }
  log::info(kTarget, "Summary language retrieved: {}", **language);
  return nlohmann::ordered_json(**language);
}

// Takes no arguments, so the context is unused and the fetch's result is the answer.
CommandResult get_openrouter_models(CommandContext&) { return fetch_openrouter_models(); }

// Validates the input, trims it, decides whose credentials belong to the endpoint, and stores the
// result as one configuration.
CommandResult api_save_custom_openai_config(CommandContext& context) {
  auto endpoint = context.arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  auto max_tokens = context.optional_arg<std::int32_t>("maxTokens");
  if (!max_tokens) return max_tokens.error();
  auto temperature = context.optional_arg<float>("temperature");
  if (!temperature) return temperature.error();
  auto top_p = context.optional_arg<float>("topP");
  if (!top_p) return top_p.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  // Required here, unlike in api_save_model_config, because its hooks decide whether the endpoint
  // belongs to the account service.
  auto service = context.state<SummaryService>("summary");
  if (!service) return service.error();

  // The endpoint is logged in its url::display form and the key is left out of the line.
  log::info(kTarget, "api_save_custom_openai_config called: endpoint='{}', model='{}'", url::display(*endpoint),
            *model);
  // The values are matched by position, so their order must follow the fields of the input type. A
  // refusal returns before anything is stored.
  VL_TRY(validate_custom_openai_input({*endpoint, *key, *model, *max_tokens, *temperature, *top_p}));

  // Built afresh on each save: a maxTokens, temperature or topP missing from the call is passed on
  // as empty, not filled from the earlier configuration.
  database::CustomOpenAIConfig config;
  // Trimmed before the account check below, so the check and the database see the same text. A
  // model sent as " my-model " becomes "my-model".
  config.endpoint = std::string(text::trim(*endpoint));
  config.model = std::string(text::trim(*model));
  config.maxTokens = *max_tokens;
  config.temperature = *temperature;
  config.topP = *top_p;
  const LlmTaskConnections& account = (*service)->connections;
  // With the hook unset, an endpoint counts as an ordinary one and the typed key is used.
  if (account.is_account_inference_endpoint && account.is_account_inference_endpoint(config.endpoint)) {
    // An unset resolver and an account that yields no credentials end alike, in the refusal below.
    auto auth = account.resolve_account_auth ? account.resolve_account_auth(context.app()) : std::nullopt;
    if (!auth)
      return fail(
          "vantiro cloud requires a connected vantiro account. Connect your API key in Settings \u2192 vantiro "
          "first.");
    // For the account's endpoint the resolved key and headers are used, and a key typed into the
    // form is ignored.
    config.apiKey = std::move(auth->api_key);
    config.extraHeaders = std::move(auth->headers);
  } else if (*key && !text::trim(**key).empty()) {
    // Reached only for a key with something besides blanks; otherwise apiKey stays unset. The key
    // is kept as typed, without trimming.
    config.apiKey = **key;
  }

  if (auto stored = database::save_custom_openai_config((*state)->db_manager.pool(), config); !stored) {
    log::error(kTarget, "\u274c Failed to save custom OpenAI config: {}", stored.error_text());
    return fail("Failed to save custom OpenAI configuration: " + stored.error_text());
  }
  log::info(kTarget, "\u2705 Successfully saved custom OpenAI config for endpoint: {}", url::display(config.endpoint));
  return app::settings_saved("Custom OpenAI configuration saved successfully");
}

// Answers null when no configuration is stored, so the caller can tell that from a failed read,
// which is an error.
CommandResult api_get_custom_openai_config(CommandContext& context) {
  auto state = context.state<database::AppState>();
  if (!state) return state.error();

  log::info(kTarget, "api_get_custom_openai_config called");
  auto config = database::get_custom_openai_config((*state)->db_manager.pool());
  if (!config) {
    log::error(kTarget, "\u274c Failed to get custom OpenAI config: {}", config.error_text());
    return fail("Failed to get custom OpenAI configuration: " + config.error_text());
  }
  if (!*config) {
    log::info(kTarget, "No custom OpenAI config found");
    return nlohmann::ordered_json(nullptr);
  }
  log::info(kTarget, "\u2705 Found custom OpenAI config: endpoint='{}', model='{}'", url::display((*config)->endpoint),
            (*config)->model);
  return database::custom_openai_config_json(**config);
}

// Tests the values in the call, not the stored configuration, and saves nothing, so a form can be
// tried before it is saved.
CommandResult api_test_custom_openai_connection(CommandContext& context) {
  auto endpoint = context.arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  log::info(kTarget, "api_test_custom_openai_connection called: endpoint='{}', model='{}'", url::display(*endpoint),
            *model);
  return test_custom_openai_connection(*endpoint, *key, *model);
}

// Asked after a passed test: whether the server's window holds a summary.
CommandResult probe_window_command(CommandContext& context) {
  auto endpoint = context.arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  // Takes the endpoint and model alone; no key is read from the call or passed on.
  return probe_custom_openai_window(*endpoint, *model);
}

}  // namespace

// The handlers above have internal linkage, so a new one can be reached by name only after it is
// listed here. The names are string literals, which keeps the views valid for the whole run.
std::vector<std::pair<std::string_view, CommandFn>> summary_settings_commands() {
  // The strings are what callers send and need not match the function: the last entry is served by
  // probe_window_command, which itself calls a function with the command's name.
  return {
      {"api_save_model_config", api_save_model_config},
      {"api_get_api_key", api_get_api_key},
      {"api_save_summary_language", api_save_summary_language},
      {"api_get_summary_language", api_get_summary_language},
      {"get_openrouter_models", get_openrouter_models},
      {"api_save_custom_openai_config", api_save_custom_openai_config},
      {"api_get_custom_openai_config", api_get_custom_openai_config},
      {"api_test_custom_openai_connection", api_test_custom_openai_connection},
      {"probe_custom_openai_window", probe_window_command},
  };
}

}  // namespace vl::summary
