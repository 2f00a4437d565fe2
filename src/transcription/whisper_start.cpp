// The Whisper recogniser of a recording's transcription, with the configured model loaded.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "transcription/engine.hpp"
#include "transcription/engine_support.hpp"
#include "database/state.hpp"
#include "speech/local_engine.hpp"
#include "support/log.hpp"

namespace vl::transcription {
namespace {

using speech::SpeechModelStatus;

// Tried when the transcript configuration cannot be read. It must still be among the discovered
// models; otherwise the search for a fallback runs as for any other name.
constexpr const char* kFallbackModel = "small";

std::string ready_text(const std::string& name) { return fmt::format("Model '{}' ready", name); }

// The failure text for a listed model that cannot be loaded; none when it is Available.
std::optional<std::string> unusable_status_text(const std::string& name, const SpeechModelStatus& status) {
  using K = SpeechModelStatus::Kind;
  // There is no default case; a value outside the listed kinds reaches the return after the switch
  // and counts as usable.
  switch (status.kind) {
    case K::Available: return std::nullopt;
    case K::Missing: return fmt::format("Model '{}' is not downloaded. Please download it first from the settings.", name);
    case K::Downloading:
      return fmt::format("Model '{}' is currently downloading ({}%). Please wait for it to complete.", name,
                         status.progress);
    case K::Error:
      return fmt::format("Model '{}' has an error: {}. Please check the model or try downloading it again.", name,
                         status.error);
    case K::Corrupted:
      return fmt::format("Model '{}' is corrupted. Please delete it and download again from the settings.", name);
  }
  return std::nullopt;
}

}  // namespace

// Returns early with the loaded model when it fits the configuration. Otherwise it initialises the
// engine, takes the model name from the configuration, looks it up among the discovered models and
// loads it, or loads the first available one if the name is not listed. The interface follows
// through the loading status events, but a failure emits none here and reaches the caller only as
// the returned error.
Result<std::shared_ptr<speech::Recogniser>> get_or_init_whisper_engine(shell::App& app) {
  auto state = database_state(app);
  if (!state) return state.error();
  auto service = connected_whisper(app);
  if (!service) return service.error();
  speech::LocalEngine& whisper = **service;
  std::shared_ptr<speech::Recogniser> engine = whisper.recogniser();
  emit_model_loading_status(app, "checking", "Checking transcription model...");

  if (engine && engine->is_model_loaded()) {
    const std::string current = engine->get_current_model().value_or("unknown");
    const auto configured = configured_model_for(**state, "localWhisper");
    // Without a configured name to compare with, the loaded model is kept instead of being
    // unloaded on a guess.
    if (!configured || *configured == current) {
      emit_model_loading_status(app, "ready", ready_text(current));
      return engine;
    }
    emit_model_loading_status(app, "switching", fmt::format("Switching model from '{}' to '{}'...", current, *configured));
    // Only the old model goes here. The new name is not carried over: the configuration is read
    // again below, and that reading decides what is loaded.
    whisper.unload_model();
  } else if (engine) {
    log::info(kEngineTarget, "🔄 Whisper engine exists but no model loaded, will load model from config");
  }

  if (auto started = whisper.init(); !started)
    return fail("Failed to initialize Whisper engine: " + started.error_text());
  // Fetched again because init may be what creates the recogniser; the pointer taken at the top
  // can be null.
  engine = whisper.recogniser();
  if (!engine) return fail("Failed to get initialized engine");

  std::string name;
  // An unreadable configuration is only warned about, while a readable one that names another
  // provider ends the start with an error.
  if (auto config = api_get_transcript_config(**state); !config) {
    log::warn(kEngineTarget, "Failed to get transcript config from API: {}, falling back to 'small'", config.error_text());
    name = kFallbackModel;
  } else if (config->provider == "localWhisper") {
    name = config->model;
  } else {
    return fail(fmt::format(
        "Cannot initialize Whisper engine: Config uses '{}' provider. This is a bug in the transcription task initialization.",
        config->provider));
  }

  auto models = whisper.discover_models();
  if (!models) return fail("Failed to discover models: " + models.error_text());
  for (const auto& model : *models) {
    if (model.name != name) continue;
    // A listed model that is missing, downloading or damaged is refused with its own text. The
    // fallback below is only for names that are not listed at all.
    if (auto refused = unusable_status_text(name, model.status)) return fail(std::move(*refused));
    emit_model_loading_status(app, "loading", fmt::format("Loading model '{}'...", name));
    if (auto loaded = whisper.load_model(name); !loaded)
      return fail(fmt::format("Failed to load model '{}': {}", name, loaded.error_text()));
    emit_model_loading_status(app, "ready", ready_text(name));
    return engine;
  }

  std::string listed;
  // Points into `models`, so that list must stay alive and unchanged while it is used. The first
  // Available entry in discovery order wins: after one Missing and two Available models, the
  // second of the three is taken.
  const speech::ModelOption* fallback = nullptr;
  for (const auto& model : *models) {
    listed += (listed.empty() ? "" : ", ") + model.name;
    if (!fallback && model.status.kind == SpeechModelStatus::Kind::Available) fallback = &model;
  }
  log::warn(kEngineTarget, "Model '{}' not found in discovered models. Available models: {}", name, listed);
  if (!fallback)
    return fail(fmt::format(
        "Model '{}' is not supported and no other models are available. Please download a model from the settings.", name));
  const std::string chosen = fallback->name;
  log::info(kEngineTarget, "Model '{}' not found, falling back to available model: '{}'", name, chosen);
  emit_model_loading_status(app, "loading", fmt::format("Loading fallback model '{}'...", chosen));
  if (auto loaded = whisper.load_model(chosen); !loaded)
    return fail(fmt::format("Failed to load fallback model '{}': {}", chosen, loaded.error_text()));
  // The configuration is not changed here. While it still names the unlisted model, a later call
  // sees a different name loaded and goes through the switch again.
  emit_model_loading_status(app, "ready", ready_text(chosen));
  return engine;
}

}  // namespace vl::transcription
