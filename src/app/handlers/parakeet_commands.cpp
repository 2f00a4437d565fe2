/*
 * Lets the interface start the Parakeet engine, list, pick and load its models, transcribe samples
 * and find the models folder. Most handlers go through engine_of, which takes the engine from the
 * registered ParakeetService and fails if either is absent. Starting the engine, asking whether
 * models are available and opening the folder use the service directly, so engine_of does not stop
 * them when no engine exists. The table at the end also lists the download commands, which are
 * defined in another source file.
 */
#include "app/handlers/parakeet_commands.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "parakeet_engine/service_models.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/system_opener.hpp"
#include "support/text.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::parakeet_engine::commands";
constexpr const char* kNoEngine = "Parakeet engine not initialized";

using nlohmann::json;

// Paths as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return text::repair_utf8(path.string()); }

}  // namespace

// Shared with the download commands. The two failures are kept apart: no registered service, or a
// service whose engine is not there yet. The returned shared_ptr keeps the engine alive while the
// caller's command runs, even if the service lets go of it meanwhile.
Result<std::shared_ptr<ParakeetEngine>> engine_of(CommandContext& context) {
  auto service = context.app().try_state<ParakeetService>();
  if (!service) return fail(kNoParakeetService);
  auto engine = service->engine();
  if (!engine) return fail(kNoEngine);
  return engine;
}

// Cannot use engine_of, which would refuse the call for want of the very engine that init is there
// to provide.
CommandResult parakeet_init_command(CommandContext& context) {
  auto service = context.app().try_state<ParakeetService>();
  if (!service) return fail(kNoParakeetService);
  VL_TRY(service->init());
  return json(nullptr);
}

CommandResult parakeet_get_available_models(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : engine->discover_models()) list.push_back(model_info_to_json(info));
  return list;
}

// Passes the service on without asking for an engine, so an absent engine is not answered with
// kNoEngine here.
CommandResult parakeet_has_available_models(CommandContext& context) {
  auto service = context.app().try_state<ParakeetService>();
  if (!service) return fail(kNoParakeetService);
  return json(has_available_models(*service));
}

// Makes sure a model is loaded and answers its name. A loaded model is kept as it is; otherwise
// one is picked from the discovered list and loaded before the answer, so this call can take as
// long as a model load.
CommandResult parakeet_validate_model_ready(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // A loaded engine that gives no name falls through to the choice below.
  if (engine->is_model_loaded())
    if (auto name = engine->get_current_model()) return json(*name);
  // Points into models, which therefore has to stay alive and unchanged until the last use of
  // chosen.
  const ParakeetModelInfo* chosen = nullptr;
  const auto models = engine->discover_models();
  // The first Available Int8 model wins. With A (Available, not Int8), B (Int8, not Available) and
  // C (Available, Int8), the loop passes over A and B and picks C.
  for (const auto& info : models)
    if (info.status.kind == SpeechModelStatus::Kind::Available && info.quantization == QuantizationType::Int8) {
      chosen = &info;
      break;
    }
  // Reached without an Available Int8 model: the first Available one of any quantization is taken,
  // which would be A if C were not in the list above.
  if (chosen == nullptr)
    for (const auto& info : models)
      if (info.status.kind == SpeechModelStatus::Kind::Available) {
        chosen = &info;
        break;
      }
  if (chosen == nullptr)
    return fail("No Parakeet models are available. Please download a model to enable fast transcription.");
  if (auto loaded = engine->load_model(chosen->name); !loaded)
    return fail("Failed to load Parakeet model " + chosen->name + ": " + loaded.error_text());
  return json(chosen->name);
}

// Emits "started" and then exactly one of "failed" or "completed", so a listener can pair them by
// modelName. A bad argument or an absent engine is answered before the first event. The failure
// text goes both into the event and into the command's answer.
CommandResult parakeet_load_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  context.app().emit("parakeet-model-loading-started", json{{"modelName", *name}});
  if (auto loaded = engine->load_model(*name); !loaded) {
    std::string text = "Failed to load Parakeet model: " + loaded.error_text();
    context.app().emit("parakeet-model-loading-failed", json{{"error", text}, {"modelName", *name}});
    return fail(std::move(text));
  }
  context.app().emit("parakeet-model-loading-completed", json{{"modelName", *name}});
  return json(nullptr);
}

CommandResult parakeet_is_model_loaded(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  return json(engine->is_model_loaded());
}

CommandResult parakeet_get_current_model(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  auto name = engine->get_current_model();
  return name ? json(*name) : json(nullptr);
}

CommandResult parakeet_transcribe_audio(CommandContext& context) {
  auto samples = context.arg<std::vector<float>>("audioData");
  if (!samples) return samples.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // The samples are moved out of the argument and must not be read after this call.
  auto text = engine->transcribe_audio(std::move(samples).value(), std::nullopt);
  if (!text) return fail("Parakeet transcription failed: " + text.error_text());
  return json(*text);
}

CommandResult parakeet_get_models_directory(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  return json(path_text(engine->models_dir()));
}

CommandResult open_parakeet_models_folder(CommandContext& context) {
  auto service = context.app().try_state<ParakeetService>();
  if (!service) return fail(kNoParakeetService);
  auto stored = service->models_directory();
  if (!stored) return fail("Parakeet models directory not initialized");
  const fs::path folder = *stored / "parakeet";
  std::error_code ec;
  // A folder that is absent and one whose status cannot be read both lead to the creation attempt.
  // That call sets ec anew, so only its own failure is reported.
  if (!fs::exists(fs::status(folder, ec)) || ec) {
    fs::create_directories(folder, ec);
    if (ec) return fail("Failed to create directory: " + ec.message());
  }
  const std::string shown = path_text(folder);
  VL_TRY(process::open_folder(context.app().try_state<process::SystemOpener>(), shown));
  log::info(kTarget, "Opened Parakeet models folder: {}", shown);
  return json(nullptr);
}

std::span<const std::pair<std::string_view, CommandFn>> parakeet_commands() {
  // The names on the left are what the interface calls and may differ from the function's name, as
  // with parakeet_init. The array is static because the returned span only points to it.
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"parakeet_init", parakeet_init_command},
      {"parakeet_get_available_models", parakeet_get_available_models},
      {"parakeet_has_available_models", parakeet_has_available_models},
      {"parakeet_validate_model_ready", parakeet_validate_model_ready},
      {"parakeet_load_model", parakeet_load_model},
      {"parakeet_is_model_loaded", parakeet_is_model_loaded},
      {"parakeet_get_current_model", parakeet_get_current_model},
      {"parakeet_transcribe_audio", parakeet_transcribe_audio},
      {"parakeet_get_models_directory", parakeet_get_models_directory},
      {"open_parakeet_models_folder", open_parakeet_models_folder},
      {"parakeet_download_model", parakeet_download_model},
      {"parakeet_retry_download", parakeet_retry_download},
      {"parakeet_cancel_download", parakeet_cancel_download},
      {"parakeet_delete_corrupted_model", parakeet_delete_corrupted_model},
  };
  return kCommands;
}

}  // namespace vl::parakeet
