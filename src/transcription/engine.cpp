/*
 * Builds the engine handle for a recording from the stored settings: the provider string picks one
 * of three routes, and each wraps a recogniser together with its kind. A route's error goes back
 * to the caller, with no fallback to another engine. The Parakeet route loads nothing itself and
 * relies on the readiness check having loaded a model beforehand.
 */
#include "transcription/engine.hpp"

#include "transcription/cloud_credentials.hpp"
#include "transcription/cloud_provider.hpp"
#include "transcription/engine_support.hpp"
#include "transcription/transcription_service.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "speech/local_engine.hpp"
#include "support/log.hpp"

namespace vl::transcription {

TranscriptionEngine::TranscriptionEngine(Kind kind, std::shared_ptr<speech::Recogniser> recogniser)
    : kind_(kind), recogniser_(std::move(recogniser)) {}

namespace {

Result<TranscriptionEngine> parakeet_route(shell::App& app) {
  log::info(kEngineTarget, "🦜 Initializing Parakeet transcription engine");
  auto engine = connected_parakeet(app);
  if (!engine) return engine.error();
  auto recogniser = (*engine)->recogniser();
  // The handle dereferences its recogniser without a check, so a null one has to stop here.
  if (!recogniser) return fail("Parakeet engine not initialized. This should not happen after validation.");
  if (!recogniser->is_model_loaded())
    return fail("Parakeet engine initialized but no model loaded. This should not happen after validation.");
  log::info(kEngineTarget, "✅ Parakeet model '{}' already loaded", recogniser->get_current_model().value_or("unknown"));
  return TranscriptionEngine(TranscriptionEngine::Kind::Parakeet, std::move(recogniser));
}

Result<TranscriptionEngine> cloud_route(shell::App& app, const database::AppState& state) {
  log::info(kEngineTarget, "☁️ Initializing custom cloud transcription endpoint");
  auto stored = load_custom_endpoint(state);
  if (!stored) return stored.error();
  database::CustomTranscriptConfig config = std::move(*stored);
  auto service = app.try_state<TranscriptionService>();
  // Without a registered service an empty resolver is passed. This step comes before the URL check
  // so that the check sees the record with its credentials settled.
  resolve_cloud_credentials(config, app, service ? service->account_auth_resolver() : AccountAuthResolver{});
  VL_TRY(validate_endpoint_url(config));
  log::info(kEngineTarget, "✅ Custom transcription endpoint ready ({} protocol)", config.protocol);
  return TranscriptionEngine(TranscriptionEngine::Kind::Provider,
                             std::make_shared<CustomTranscriptionProvider>(std::move(config)));
}

}  // namespace

Result<TranscriptionEngine> create_transcription_engine(shell::App& app) {
  auto state = database_state(app);
  if (!state) return state.error();
  const TranscriptConfig config = config_or_default(**state);
  if (config.provider == "parakeet") return parakeet_route(app);
  if (config.provider == "customEndpoint") return cloud_route(app, **state);
  // Every provider string other than the two above takes this route. Unlike Parakeet, Whisper may
  // be created and its model loaded at this point, so the call can take long.
  log::info(kEngineTarget, "🎤 Initializing Whisper transcription engine");
  auto whisper = get_or_init_whisper_engine(app);
  if (!whisper) return whisper.error();
  return TranscriptionEngine(TranscriptionEngine::Kind::Whisper, std::move(*whisper));
}

}  // namespace vl::transcription
