// The check a recording start runs before anything is captured: the configured engine can run.
#include <fmt/format.h>

#include <vector>

#include "transcription/cloud_provider.hpp"
#include "transcription/engine.hpp"
#include "transcription/engine_support.hpp"
#include "database/state.hpp"
#include "speech/local_engine.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace vl::transcription {
namespace {

using speech::ModelOption;
using speech::SpeechModelStatus;

// What the readiness step says for one engine.
struct ReadinessTexts {
  // Complete message, returned as it stands like `none_available`; the other two are prefixes that
  // ensure_model_ready extends with the cause.
  const char* not_initialized;
  const char* listing_failed;  // followed by ": {error}"
  const char* none_available;
  const char* load_failed;  // followed by " {model}: {error}"
};

// A loaded model with a name is kept whatever is configured. Otherwise lists the engine's models,
// lets `choose` pick one of the Available ones (there is at least one) and loads it, reporting
// "checking", "loading" and "ready".
Result<std::string> ensure_model_ready(
    speech::LocalEngine& engine, shell::App& app, const ReadinessTexts& texts,
    const std::function<const ModelOption*(const std::vector<const ModelOption*>& available)>& choose) {
  // This check comes before the first status event, so an engine without a recogniser fails
  // without the interface ever showing "checking".
  if (!engine.recogniser()) return fail(texts.not_initialized);
  emit_model_loading_status(app, "checking", "Checking transcription model...");
  // With a named model already loaded, the status goes from "checking" straight to "ready" and
  // `choose` is not called, so the configuration is not read. A loaded model without a name falls
  // through and a listed one is loaded instead.
  if (engine.is_model_loaded()) {
    if (auto name = engine.get_current_model()) {
      emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", *name));
      return *name;
    }
  }
  auto models = engine.discover_models();
  if (!models) return fail(fmt::format("{}: {}", texts.listing_failed, models.error_text()));
  // The pointers refer to elements of `models`, so that list must stay alive and unchanged until
  // the choice has been made.
  std::vector<const ModelOption*> available;
  for (const auto& m : *models)
    if (m.status.kind == SpeechModelStatus::Kind::Available) available.push_back(&m);
  // Both choosers call available.front() without checking, and the result of `choose` is
  // dereferenced at once; this return is what makes both valid. A chooser must therefore never
  // return null.
  if (available.empty()) return fail(texts.none_available);
  const std::string chosen = choose(available)->name;
  emit_model_loading_status(app, "loading", fmt::format("Loading model '{}'...", chosen));
  // When loading fails, "loading" is the last status sent from here; the failure reaches the
  // caller only through the returned error, with the model's name and the engine's text in it.
  if (auto loaded = engine.load_model(chosen); !loaded)
    return fail(fmt::format("{} {}: {}", texts.load_failed, chosen, loaded.error_text()));
  emit_model_loading_status(app, "ready", fmt::format("Model '{}' ready", chosen));
  return chosen;
}

// The configured model when it is Available, else the first Available one.
Result<std::string> ensure_whisper_model_ready(speech::LocalEngine& engine, shell::App& app,
                                               const ConfiguredModel& configured_model) {
  // The initialisers follow the field order of ReadinessTexts. The last one has no colon because
  // the model's name comes between: "Failed to load model small: ...".
  const ReadinessTexts texts{"Whisper engine not initialized", "Failed to discover models",
                             "No Whisper models are available. Please download a model to enable transcription.",
                             "Failed to load model"};
  return ensure_model_ready(engine, app, texts, [&](const std::vector<const ModelOption*>& available) {
    // The lookup runs only once an Available model is known to exist. An empty callable and one
    // that returns nothing both count as no configured model.
    const std::optional<std::string> configured = configured_model ? configured_model() : std::nullopt;
    if (!configured) return available.front();
    // Names must match exactly. A configured model that is listed but not Available was filtered
    // out earlier, so it takes the same fallback as an unknown name.
    for (const auto* m : available)
      if (m->name == *configured) return m;
    log::info("app_lib::whisper_engine::commands", "Configured model '{}' not found, falling back to first available: {}",
              *configured, available.front()->name);
    return available.front();
  });
}

// The configured model when it is Available, else the first Available int8 model, else the first
// Available one.
Result<std::string> ensure_parakeet_model_ready(speech::LocalEngine& engine, shell::App& app,
                                                const ConfiguredModel& configured_model) {
  constexpr const char* kTarget = "app_lib::parakeet_engine::commands";
  const ReadinessTexts texts{
      "Parakeet engine not initialized", "Failed to discover Parakeet models",
      "No Parakeet models are available. Please download a model to enable fast transcription.",
      "Failed to load Parakeet model"};
  return ensure_model_ready(engine, app, texts, [&](const std::vector<const ModelOption*>& available) {
    const std::optional<std::string> configured = configured_model ? configured_model() : std::nullopt;
    // A configured model wins even when it is not int8; the int8 preference applies only once this
    // search has found nothing.
    if (configured)
      for (const auto* m : available)
        if (m->name == *configured) return m;
    // Starting from the front covers a list without any int8 model. With a (not int8), b (int8)
    // and c (int8) the loop picks b; with a alone it leaves a in place.
    const ModelOption* chosen = available.front();
    for (const auto* m : available)
      if (m->int8) {
        chosen = m;
        break;
      }
    if (configured)
      log::info(kTarget, "Configured Parakeet model '{}' not found, falling back to first available int8 model", *configured);
    else
      log::info(kTarget, "No configured model, loading first available int8 Parakeet model");
    return chosen;
  });
}

// Three steps in a fixed order, each ending the check on failure: get the engine, initialise it,
// then make a model ready. The name of the model that was made ready is only logged; the caller
// learns success or the error.
Status whisper_ready(shell::App& app, std::shared_ptr<database::AppState> state) {
  auto engine = connected_whisper(app);
  if (!engine) return engine.error();
  if (auto started = (*engine)->init(); !started)
    return fail("Failed to initialize speech recognition: " + started.error_text());
  // The lambda holds its own share of `state`, so the database state lives as long as the
  // callable. The lookup is tied to "localWhisper", the provider name that leads here.
  auto model = ensure_whisper_model_ready(**engine, app, [state] { return configured_model_for(*state, "localWhisper"); });
  if (!model) return model.error();
  log::info(kEngineTarget, "✅ Whisper model validation successful: {} is ready", *model);
  return ok();
}

// Same sequence as whisper_ready, with the Parakeet engine, the model configured under "parakeet"
// and the chooser that prefers int8.
Status parakeet_ready(shell::App& app, std::shared_ptr<database::AppState> state) {
  auto engine = connected_parakeet(app);
  if (!engine) return engine.error();
  if (auto started = (*engine)->init(); !started)
    return fail("Failed to initialize Parakeet speech recognition: " + started.error_text());
  auto model = ensure_parakeet_model_ready(**engine, app, [state] { return configured_model_for(*state, "parakeet"); });
  if (!model) return model.error();
  log::info(kEngineTarget, "✅ Parakeet model validation successful: {} is ready", *model);
  return ok();
}

// With an endpoint there is no model to load, so no loading status is sent. The check reads the
// stored endpoint and validates its URL; either error is returned unchanged.
Status endpoint_ready(const database::AppState& state) {
  auto stored = load_custom_endpoint(state);
  if (!stored) return stored.error();
  VL_TRY(validate_endpoint_url(*stored));
  log::info(kEngineTarget, "✅ Custom transcription endpoint configured: {}", url::display(stored->endpoint));
  return ok();
}

}  // namespace

// Provider names are compared exactly, so a different letter case ends in the refusal at the
// bottom, as does a provider such as "groq" that can be configured but has no branch here.
Status validate_transcription_model_ready(shell::App& app) {
  auto state = database_state(app);
  if (!state) return state.error();
  const TranscriptConfig config = config_or_default(**state);
  if (config.provider == "localWhisper") {
    auto ready = whisper_ready(app, *state);
    // Failures of the two local engines are logged here, once, because the helpers only return
    // them. An endpoint failure and the refusal of a provider are returned without a log line from
    // this function.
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
