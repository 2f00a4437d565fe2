/*
 * Ends onboarding by writing its outcome to two places: the model choices go to the settings
 * database and the completed record to the onboarding store. A dictation-only call takes a short
 * path that checks the dictation flags and touches the record alone. On the full path the database
 * writes come before the record, so a failed write returns before onboarding is marked completed.
 * Hosted mode skips the database writes.
 */
#include "app/handlers/onboarding_complete.hpp"

#include <nlohmann/json.hpp>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "onboarding/status.hpp"
#include "support/log.hpp"

namespace vl::onboarding {
namespace {

constexpr const char* kTranscriptionModel = "daduz-irarav-pro-int8";

// Without a registered reader, or with one whose load function is unset, the flags are
// value-initialised instead of the command failing here.
DictationFlags load_dictation_flags(shell::App& app) {
  auto reader = app.try_state<DictationSettingsReader>();
  return reader && reader->load ? reader->load() : DictationFlags{};
}

}  // namespace

CommandResult complete_onboarding(CommandContext& context) {
  auto state = context.state<database::AppState>("state");
  if (!state) return state.error();
  auto stores = context.state<StoreFiles>("stores");
  if (!stores) return stores.error();
  // The model is required on both paths, dictation-only included, though it may be an empty
  // string, which means none was chosen. The two flags may be left out and then count as false.
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  auto hosted_arg = context.optional_arg<bool>("hosted");
  if (!hosted_arg) return hosted_arg.error();
  auto dictation_only = context.optional_arg<bool>("dictationOnly");
  if (!dictation_only) return dictation_only.error();

  if (dictation_only->value_or(false)) {
    DictationFlags flags = load_dictation_flags(context.app());
    if (!flags.enabled || !flags.onboarding_complete) return fail("Try a dictation before finishing setup");
    // Loads the record first so that the step, hosted flag and model statuses already stored
    // survive; only completed changes.
    OnboardingStatus status = load_onboarding_status(**stores);
    status.completed = true;
    VL_TRY(save_onboarding_status(**stores, status));
    return nullptr;
  }

  const bool hosted = hosted_arg->value_or(false);
  log::info(kLogTarget, "Completing onboarding (hosted: {}) with model: {}", hosted, *model);
  if (hosted) {
    log::info(kLogTarget, "Hosted mode — keeping vantiro cloud provider config, skipping local defaults");
  } else {
    const auto& pool = (*state)->db_manager.pool();
    // No model: summaries were left for later, so none is stored (not the library's default
    // either) and none is written by itself until one is chosen.
    const std::string provider = model->empty() ? "" : "builtin-ai";
    if (auto saved = database::save_model_config(pool, provider, *model, "large-v3", std::nullopt); !saved) {
      std::string text = fmt::format("Failed to save builtin-ai model config: {}", saved.error_text());
      log::error(kLogTarget, "{}", text);
      return fail(text);
    }
    if (model->empty()) log::info(kLogTarget, "No summary model chosen; summaries are set up later");
    else log::info(kLogTarget, "Saved builtin-ai model config: model={}", *model);
    if (auto saved = database::save_transcript_config(pool, "parakeet", kTranscriptionModel); !saved) {
      std::string text = fmt::format("Failed to save transcription model config: {}", saved.error_text());
      log::error(kLogTarget, "{}", text);
      return fail(text);
    }
    log::info(kLogTarget, "Saved transcription model config: provider=parakeet, model={}", kTranscriptionModel);
  }

  OnboardingStatus status = load_onboarding_status(**stores);
  status.completed = true;
  status.current_step = 4;
  status.hosted = hosted;
  // Local mode sets both statuses to "downloaded". Hosted mode keeps a "downloaded" and turns
  // anything else into "not_needed": parakeet "downloaded" and summary "not_downloaded" end as
  // "downloaded" and "not_needed".
  for (std::string* s : {&status.model_status.parakeet, &status.model_status.summary}) {
    if (!hosted) *s = "downloaded";
    else if (*s != "downloaded") *s = "not_needed";
  }
  // Has to follow the loop, which has just set summary to "downloaded" even though no model was
  // chosen.
  if (!hosted && model->empty()) status.model_status.summary = "not_downloaded";
  if (auto saved = save_onboarding_status(**stores, status); !saved)
    return fail(fmt::format("Failed to save completed onboarding status: {}", saved.error_text()));
  log::info(kLogTarget, "Onboarding completed successfully with model: {}", *model);
  return nullptr;
}

}  // namespace vl::onboarding
