/*
 * Answers the stored summary model choice together with the API key of its provider. The settings
 * row is read first because its provider decides which key to look up, and the two are merged into
 * one JSON object.
 */
#include "app/handlers/summary_model_config_command.hpp"

#include <nlohmann/json.hpp>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "support/log.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

// Wording for the log line only; the answer itself uses null for a missing endpoint.
std::string shown_endpoint(const std::optional<std::string>& endpoint) { return endpoint ? *endpoint : "(none)"; }

}  // namespace

// Reads in two steps, settings then key, and an error in either ends the call, so a caller does
// not get a configuration with its key silently left out.
CommandResult api_get_model_config(CommandContext& context) {
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  const auto& pool = (*state)->db_manager.pool();

  log::info(kTarget, "api_get_model_config called (native)");
  auto row = database::get_settings(pool);
  if (!row) {
    log::error(kTarget, "\u274c Failed to get model config from database: {}", row.error_text());
    return row.error();
  }
  // An empty table is a success with a null answer, which callers must tell apart from an object
  // whose fields are empty.
  if (!*row) {
    log::warn(kTarget, "\u26a0\ufe0f No model config found in database - database may be empty or settings table not initialized");
    return nlohmann::ordered_json(nullptr);
  }
  const auto& settings = **row;
  log::info(kTarget, "\u2705 Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}",
            settings.provider, settings.model, settings.whisperModel, shown_endpoint(settings.ollamaEndpoint));
  // No provider: summaries were left for later, and no key belongs to nothing.
  auto key = settings.provider.empty() ? Result<std::optional<std::string>>(std::optional<std::string>())
                                       : database::get_api_key(pool, settings.provider);
  // The outer result is the lookup's success, the inner optional whether a key is stored: an error
  // returns here, while a missing key becomes null in apiKey.
  if (!key) {
    log::error(kTarget, "Failed to get API key for provider {}: {}", settings.provider, key.error_text());
    return key.error();
  }
  log::info(kTarget, "Successfully retrieved model config and API key.");
  nlohmann::ordered_json out;
  out["provider"] = settings.provider;
  out["model"] = settings.model;
  out["whisperModel"] = settings.whisperModel;
  out["apiKey"] = *key ? nlohmann::ordered_json(**key) : nlohmann::ordered_json(nullptr);
  out["ollamaEndpoint"] = settings.ollamaEndpoint ? nlohmann::ordered_json(*settings.ollamaEndpoint) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace vl::summary
