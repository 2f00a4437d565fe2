/*
 * Reads and writes the stored transcription choice, keeping provider and model apart from the
 * provider's key. A read fetches the row first and then looks up the key by the provider found
 * there; a save checks the provider, writes the row and then the key if one was given. Each
 * database failure is logged here and returned unchanged, so callers need not log it again.
 * Nothing is cached between calls.
 */
#include "transcription/transcript_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "support/log.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

// Used only in the text of the refusal; database::is_transcript_provider decides what is accepted,
// so a provider added there has to be added here too.
constexpr const char* kKnownProviders = "parakeet, localWhisper, customEndpoint, openai, groq, deepgram, elevenLabs";

}  // namespace

nlohmann::ordered_json to_json(const TranscriptConfig& config) {
  // The ordered type keeps insertion order, which makes the order of these assignments the key
  // order of the output.
  nlohmann::ordered_json out;
  out["provider"] = config.provider;
  out["model"] = config.model;
  out["apiKey"] = config.api_key ? nlohmann::ordered_json(*config.api_key) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<TranscriptConfig> api_get_transcript_config(const database::AppState& state) {
  log::info(kTarget, "api_get_transcript_config called (native)");
  const auto& pool = state.db_manager.pool();
  auto row = database::get_transcript_settings(pool);
  if (!row) {
    log::error(kTarget, "Failed to get transcript config: {}", row.error_text());
    return row.error();
  }
  // Three outcomes are kept apart: a failed query returned above, no row here, and a row below.
  // The defaults are returned without any key lookup.
  if (!*row) {
    log::info(kTarget, "No transcript config found, returning default.");
    return TranscriptConfig::defaults();
  }
  TranscriptConfig config{(*row)->provider, (*row)->model, std::nullopt};
  log::info(kTarget, "Found transcript config: provider={}, model={}", config.provider, config.model);
  // The key always comes from the lookup by provider, never from the columns the row read.
  auto key = database::get_transcript_api_key(pool, config.provider);
  // A failed lookup fails the whole read rather than giving a configuration without a key, so
  // callers can take an absent key to mean that none is stored.
  if (!key) {
    log::error(kTarget, "Failed to get transcript API key for provider {}: {}", config.provider, key.error_text());
    return key.error();
  }
  // The saves never store an empty key; one left by an older version counts as none.
  if (*key && !(*key)->empty()) config.api_key = std::move(*key);
  log::info(kTarget, "Successfully retrieved transcript config and API key.");
  return config;
}

Status api_save_transcript_config(const database::AppState& state, std::string_view provider, std::string_view model,
                                  const std::optional<std::string>& api_key) {
  log::info(kTarget, "api_save_transcript_config called (native) for provider '{}'", provider);
  // A provider with no meaning would be stored and then make every read of the configuration fail.
  if (!database::is_transcript_provider(provider)) {
    auto text = fmt::format("Unknown transcription provider '{}'. Use one of: {}.", provider, kKnownProviders);
    log::error(kTarget, "Failed to save transcript config: {}", text);
    return fail(std::move(text));
  }
  const auto& pool = state.db_manager.pool();
  if (auto saved = database::save_transcript_config(pool, provider, model); !saved) {
    log::error(kTarget, "Failed to save transcript config: {}", saved.error_text());
    return saved.error();
  }
  // An absent key and an empty one both mean "leave the stored key alone", so a caller can change
  // just the model without knowing the key.
  if (api_key && !api_key->empty()) {
    log::info(kTarget, "API key provided, saving for transcript provider...");
    if (auto saved = database::save_transcript_api_key(pool, provider, *api_key); !saved) {
      log::error(kTarget, "Failed to save transcript API key: {}", saved.error_text());
      return saved.error();
    }
  }
  log::info(kTarget, "Successfully saved transcript configuration.");
  return ok();
}

Result<std::string> api_get_transcript_api_key(const database::AppState& state, std::string_view provider) {
  log::info(kTarget, "api_get_transcript_api_key called (native) for provider '{}'", provider);
  auto key = database::get_transcript_api_key(state.db_manager.pool(), provider);
  if (!key) {
    log::error(kTarget, "Failed to get transcript API key for provider '{}': {}", provider, key.error_text());
    return key.error();
  }
  log::info(kTarget, "Successfully retrieved transcript API key for provider '{}'.", provider);
  // An absent key becomes "", so the caller cannot tell it from a stored empty one;
  // api_get_transcript_config treats both as no key as well.
  return key->value_or(std::string());
}

}  // namespace vl::transcription
