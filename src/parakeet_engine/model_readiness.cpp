/*
 * Gets a Parakeet model loaded before a recording and reports each stage to the app as a loading
 * status. A model already in the engine is used as it is; otherwise the engine scans its folders,
 * one Available model is chosen and loaded, and its name is returned. The other functions answer
 * whether a usable model exists and store the models folder in the service.
 */
#include "parakeet_engine/model_readiness.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::parakeet_engine::commands";

}  // namespace

Result<std::string> ensure_parakeet_model_ready(ParakeetService& service, shell::App& app,
                                                const whisper_engine::ConfiguredModel& configured_model) {
  using whisper_engine::emit_model_loading_status;
  auto engine = service.engine();
  if (!engine) return fail("Parakeet engine not initialized");
  emit_model_loading_status(app, "checking", "Checking transcription model...");
  // A loaded model wins even when another one is configured. The name is asked for separately, and
  // without one the code goes on to choose and load.
  if (engine->is_model_loaded()) {
    if (auto name = engine->get_current_model()) {
      emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", *name));
      return *name;
    }
  }
  const std::optional<std::string> configured = configured_model ? configured_model() : std::nullopt;
  // Has to run before load_model, which looks only in the table this scan fills.
  const auto models = engine->discover_models();
  // Holds pointers into `models`, so that list must stay alive and unchanged until the choice is
  // made.
  std::vector<const ParakeetModelInfo*> available;
  for (const auto& m : models)
    if (m.status.kind == SpeechModelStatus::Kind::Available) available.push_back(&m);
  if (available.empty())
    return fail("No Parakeet models are available. Please download a model to enable fast transcription.");

  const ParakeetModelInfo* chosen = nullptr;
  if (configured)
    for (const auto* m : available)
      if (m->name == *configured) {
        chosen = m;
        break;
      }
  // With a full-precision model first and an Int8 one second, the Int8 one is taken; with no Int8
  // model, the first in the list is.
  if (chosen == nullptr) {
    for (const auto* m : available)
      if (m->quantization == QuantizationType::Int8) {
        chosen = m;
        break;
      }
    if (chosen == nullptr) chosen = available.front();
    if (configured)
      log::info(kTarget, "Configured Parakeet model '{}' not found, falling back to first available int8 model", *configured);
    else
      log::info(kTarget, "No configured model, loading first available int8 Parakeet model");
  }
  const std::string name = chosen->name;
  emit_model_loading_status(app, "loading", fmt::format("Loading model '{}'...", name));
  if (auto loaded = engine->load_model(name); !loaded)
    return fail(fmt::format("Failed to load Parakeet model {}: {}", name, loaded.error_text()));
  emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", name));
  return name;
}

// Each call scans the model folders on disk and refreshes the engine's table, so it costs more
// than reading a flag.
bool has_available_models(const ParakeetService& service) {
  auto engine = service.engine();
  if (!engine) return false;
  for (const auto& info : engine->discover_models())
    if (info.status.kind == SpeechModelStatus::Kind::Available) return true;
  return false;
}

Status set_parakeet_models_directory(ParakeetService& service) {
  auto data = paths::app_data_dir();
  if (!data) return fail("Failed to get app data dir");
  const fs::path models = *data / "models";
  std::error_code ec;
  if (!fs::exists(models, ec)) {
    fs::create_directories(models, ec);
    // A folder that cannot be created is logged but does not fail the start-up step; the service
    // then keeps the directory it had.
    if (ec) {
      log::error(kTarget, "Failed to create models directory: {}", ec.message());
      return ok();
    }
  }
  log::info(kTarget, "Parakeet models directory set to: {}", models.string());
  service.set_models_directory(models);
  return ok();
}

}  // namespace vl::parakeet
