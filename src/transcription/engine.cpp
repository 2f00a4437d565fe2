#include "transcription/engine.hpp"

#include "transcription/cloud_credentials.hpp"
#include "transcription/cloud_provider.hpp"
#include "transcription/engine_support.hpp"
#include "transcription/transcription_service.hpp"
#include "database/state.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::transcription {

TranscriptionEngine::TranscriptionEngine(std::shared_ptr<whisper_engine::WhisperEngine> engine)
    : engine_(std::in_place_index<0>, std::move(engine)) {}
TranscriptionEngine::TranscriptionEngine(std::shared_ptr<parakeet::ParakeetEngine> engine)
    : engine_(std::in_place_index<1>, std::move(engine)) {}
TranscriptionEngine::TranscriptionEngine(std::shared_ptr<TranscriptionProvider> provider)
    : engine_(std::in_place_index<2>, std::move(provider)) {}

bool TranscriptionEngine::is_model_loaded() const {
  switch (kind()) {
    case Kind::Whisper: return whisper()->is_model_loaded();
    case Kind::Parakeet: return parakeet()->is_model_loaded();
    case Kind::Provider: return provider()->is_model_loaded();
  }
  return false;
}

std::optional<std::string> TranscriptionEngine::current_model() const {
  switch (kind()) {
    case Kind::Whisper: return whisper()->get_current_model();
    case Kind::Parakeet: return parakeet()->get_current_model();
    case Kind::Provider: return provider()->get_current_model();
  }
  return std::nullopt;
}

std::string TranscriptionEngine::display_name() const {
  switch (kind()) {
    case Kind::Whisper: return "Whisper (direct)";
    case Kind::Parakeet: return "Parakeet (direct)";
    case Kind::Provider: return std::string(provider()->provider_name());
  }
  return {};
}

std::shared_ptr<whisper_engine::WhisperEngine> TranscriptionEngine::whisper() const {
  auto* held = std::get_if<0>(&engine_);
  return held ? *held : nullptr;
}
std::shared_ptr<parakeet::ParakeetEngine> TranscriptionEngine::parakeet() const {
  auto* held = std::get_if<1>(&engine_);
  return held ? *held : nullptr;
}
std::shared_ptr<TranscriptionProvider> TranscriptionEngine::provider() const {
  auto* held = std::get_if<2>(&engine_);
  return held ? *held : nullptr;
}

namespace {

Result<TranscriptionEngine> parakeet_route(shell::App& app) {
  log::info(kEngineTarget, "🦜 Initializing Parakeet transcription engine");
  auto service = app.try_state<parakeet::ParakeetService>();
  if (!service) return fail(parakeet::kNoParakeetService);
  auto engine = service->engine();
  if (!engine) return fail("Parakeet engine not initialized. This should not happen after validation.");
  if (!engine->is_model_loaded())
    return fail("Parakeet engine initialized but no model loaded. This should not happen after validation.");
  log::info(kEngineTarget, "✅ Parakeet model '{}' already loaded", engine->get_current_model().value_or("unknown"));
  return TranscriptionEngine(std::move(engine));
}

Result<TranscriptionEngine> cloud_route(shell::App& app, const database::AppState& state) {
  log::info(kEngineTarget, "☁️ Initializing custom cloud transcription endpoint");
  auto stored = load_custom_endpoint(state);
  if (!stored) return stored.error();
  database::CustomTranscriptConfig config = std::move(*stored);
  auto service = app.try_state<TranscriptionService>();
  resolve_cloud_credentials(config, app, service ? service->account_auth_resolver() : AccountAuthResolver{});
  VL_TRY(validate_endpoint_url(config));
  log::info(kEngineTarget, "✅ Custom transcription endpoint ready ({} protocol)", config.protocol);
  std::shared_ptr<TranscriptionProvider> provider = std::make_shared<CustomTranscriptionProvider>(std::move(config));
  return TranscriptionEngine(std::move(provider));
}

}  // namespace

Result<TranscriptionEngine> create_transcription_engine(shell::App& app) {
  auto state = database_state(app);
  if (!state) return state.error();
  const TranscriptConfig config = config_or_default(**state);
  if (config.provider == "parakeet") return parakeet_route(app);
  if (config.provider == "customEndpoint") return cloud_route(app, **state);
  log::info(kEngineTarget, "🎤 Initializing Whisper transcription engine");
  auto whisper = get_or_init_whisper_engine(app);
  if (!whisper) return whisper.error();
  return TranscriptionEngine(std::move(*whisper));
}

}  // namespace vl::transcription
