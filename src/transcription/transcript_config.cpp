#include "transcription/transcript_config.hpp"

#include <nlohmann/json.hpp>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "support/log.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

}  // namespace

nlohmann::ordered_json to_json(const TranscriptConfig& config) {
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
  if (!*row) {
    log::info(kTarget, "No transcript config found, returning default.");
    return TranscriptConfig::defaults();
  }
  TranscriptConfig config{(*row)->provider, (*row)->model, std::nullopt};
  log::info(kTarget, "Found transcript config: provider={}, model={}", config.provider, config.model);
  // The key always comes from the lookup by provider, never from the columns the row read.
  auto key = database::get_transcript_api_key(pool, config.provider);
  if (!key) {
    log::error(kTarget, "Failed to get transcript API key for provider {}: {}", config.provider, key.error_text());
    return key.error();
  }
  // A NULL column reads as the empty text; the settings never store an empty key.
  if (*key && !(*key)->empty()) config.api_key = std::move(*key);
  log::info(kTarget, "Successfully retrieved transcript config and API key.");
  return config;
}

}  // namespace vl::transcription
