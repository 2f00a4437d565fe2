/*
 * Lookups that the engine set-up steps build on: they fetch an object registered with the App or a
 * stored setting, and turn its absence into something the caller can act on. A missing database
 * state, engine or endpoint becomes an error with text for the user, while an unreadable
 * configuration becomes the defaults or no model.
 */
#include "transcription/engine_support.hpp"

#include <nlohmann/json.hpp>

#include "transcription/transcription_service.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::transcription {

Result<std::shared_ptr<database::AppState>> database_state(shell::App& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("The database is not open yet. Finish setting up vantiro log, then try again.");
  return state;
}

TranscriptConfig config_or_default(const database::AppState& state) {
  auto config = api_get_transcript_config(state);
  if (!config) {
    log::warn(kEngineTarget, "⚠️ Failed to get transcript config: {}, defaulting to parakeet", config.error_text());
    // A failed read still yields a usable configuration, so callers need no failure branch.
    return TranscriptConfig::defaults();
  }
  log::info(kEngineTarget, "📝 Transcript config - provider: {}, model: {}", config->provider, config->model);
  return std::move(*config);
}

Result<database::CustomTranscriptConfig> load_custom_endpoint(const database::AppState& state) {
  auto stored = database::get_custom_transcript_config(state.db_manager.pool());
  if (!stored) return fail("Failed to load custom transcription endpoint: " + stored.error_text());
  // The outer result tells whether the read worked, the inner optional whether a record exists;
  // testing them in this order keeps the two messages apart.
  if (!*stored) return fail("No custom transcription endpoint configured. Add one in Settings → Transcription.");
  return std::move(**stored);
}

std::optional<std::string> configured_model_for(const database::AppState& state, std::string_view provider) {
  auto config = api_get_transcript_config(state);
  // The read is tested first because the other two conditions need a value. With "parakeet"
  // stored, asking for another provider gives none, so one engine's model is not handed to
  // another.
  if (!config || config->provider != provider || config->model.empty()) return std::nullopt;
  return std::move(config->model);
}

Result<std::shared_ptr<speech::LocalEngine>> connected_whisper(shell::App& app) {
  auto service = app.try_state<TranscriptionService>();
  // An unregistered service and a service without an engine both give null here, and so the same
  // error.
  auto engine = service ? service->whisper_engine() : nullptr;
  if (!engine) return fail("Whisper transcription is not available in this build");
  return engine;
}

Result<std::shared_ptr<speech::LocalEngine>> connected_parakeet(shell::App& app) {
  auto service = app.try_state<TranscriptionService>();
  auto engine = service ? service->parakeet_engine() : nullptr;
  if (!engine) return fail("Parakeet transcription is not available in this build");
  return engine;
}

void emit_model_loading_status(shell::App& app, const std::string& stage, const std::string& message) {
  app.emit("model-loading-status", nlohmann::json{{"message", message}, {"stage", stage}});
}

}  // namespace vl::transcription
