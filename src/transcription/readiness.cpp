// The check a recording start runs before anything is captured: the configured engine can run.
#include <fmt/format.h>

#include "transcription/cloud_provider.hpp"
#include "transcription/engine.hpp"
#include "transcription/engine_support.hpp"
#include "database/state.hpp"
#include "parakeet_engine/model_readiness.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "whisper_engine/model_readiness.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::transcription {
namespace {

Status whisper_ready(shell::App& app, std::shared_ptr<database::AppState> state) {
  auto service = app.try_state<whisper_engine::WhisperService>();
  if (!service) return fail(whisper_engine::kNoWhisperService);
  if (auto started = service->init(); !started)
    return fail("Failed to initialize speech recognition: " + started.error_text());
  auto model = whisper_engine::ensure_whisper_model_ready(
      *service, app, [state] { return configured_model_for(*state, "localWhisper"); });
  if (!model) return model.error();
  log::info(kEngineTarget, "✅ Whisper model validation successful: {} is ready", *model);
  return ok();
}

Status parakeet_ready(shell::App& app, std::shared_ptr<database::AppState> state) {
  auto service = app.try_state<parakeet::ParakeetService>();
  if (!service) return fail(parakeet::kNoParakeetService);
  if (auto started = service->init(); !started)
    return fail("Failed to initialize Parakeet speech recognition: " + started.error_text());
  auto model = parakeet::ensure_parakeet_model_ready(*service, app,
                                                     [state] { return configured_model_for(*state, "parakeet"); });
  if (!model) return model.error();
  log::info(kEngineTarget, "✅ Parakeet model validation successful: {} is ready", *model);
  return ok();
}

Status endpoint_ready(const database::AppState& state) {
  auto stored = load_custom_endpoint(state);
  if (!stored) return stored.error();
  VL_TRY(validate_endpoint_url(*stored));
  log::info(kEngineTarget, "✅ Custom transcription endpoint configured: {}", display_url(stored->endpoint));
  return ok();
}

}  // namespace

Status validate_transcription_model_ready(shell::App& app) {
  auto state = database_state(app);
  if (!state) return state.error();
  const TranscriptConfig config = config_or_default(**state);
  if (config.provider == "localWhisper") {
    auto ready = whisper_ready(app, *state);
    if (!ready) log::error(kEngineTarget, "❌ Whisper model validation failed: {}", ready.error_text());
    return ready;
  }
  if (config.provider == "parakeet") {
    auto ready = parakeet_ready(app, *state);
    if (!ready) log::error(kEngineTarget, "❌ Parakeet model validation failed: {}", ready.error_text());
    return ready;
  }
  if (config.provider == "customEndpoint") return endpoint_ready(**state);
  return fail(fmt::format(
      "Provider '{}' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.",
      config.provider));
}

}  // namespace vl::transcription
