/*
 * Brings the engine to the point where it can transcribe and tells the windows how far it has got.
 * ensure_whisper_model_ready returns early with a model that is already loaded, else it scans the
 * folder, picks a model and loads it. A failure comes back as the result with no closing event, so
 * "checking" or "loading" can be the last stage sent.
 */
#include "whisper_engine/model_readiness.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "shell/app.hpp"
#include "support/log.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::whisper_engine {
namespace {

constexpr const char* kTarget = "app_lib::whisper_engine::commands";

}  // namespace

void emit_model_loading_status(shell::App& app, const std::string& stage, const std::string& message) {
  app.emit("model-loading-status", nlohmann::json{{"message", message}, {"stage", stage}});
}

Result<std::string> ensure_whisper_model_ready(WhisperService& service, shell::App& app,
                                               const ConfiguredModel& configured_model) {
  auto engine = service.engine();
  if (!engine) return fail("Whisper engine not initialized");
  emit_model_loading_status(app, "checking", "Checking transcription model...");
  if (engine->is_model_loaded()) {
    // A loaded model without a name falls through and a model is chosen afresh.
    if (auto name = engine->get_current_model()) {
      emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", *name));
      return *name;
    }
  }
  // An empty function counts as no preference.
  const std::optional<std::string> configured = configured_model ? configured_model() : std::nullopt;
  auto models = engine->discover_models();
  if (!models) return fail("Failed to discover models: " + models.error_text());
  // Points into *models, which must stay unchanged while these are in use.
  std::vector<const WhisperModelInfo*> available;
  for (const auto& m : *models)
    if (m.status.kind == SpeechModelStatus::Kind::Available) available.push_back(&m);
  if (available.empty()) return fail("No Whisper models are available. Please download a model to enable transcription.");
  // Discovery lists catalogue rows before custom files, so with tiny missing but base and small
  // present this is base.
  std::string chosen = available.front()->name;
  bool found = false;
  if (configured) {
    for (const auto* m : available)
      if (m->name == *configured) {
        chosen = m->name;
        found = true;
        break;
      }
    if (!found) log::info(kTarget, "Configured model '{}' not found, falling back to first available: {}", *configured, chosen);
  }
  emit_model_loading_status(app, "loading", fmt::format("Loading model '{}'...", chosen));
  if (auto loaded = engine->load_model(chosen); !loaded)
    return fail(fmt::format("Failed to load model {}: {}", chosen, loaded.error_text()));
  emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", chosen));
  return chosen;
}

}  // namespace vl::whisper_engine
