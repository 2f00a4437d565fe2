/*
 * Runs the speech engine for the interface: making it, listing, loading, downloading and deleting
 * models, transcribing samples and opening the models folder. Handlers reach the engine through
 * the App's WhisperService, and most need it made by the init command first; listing models,
 * asking whether there are any, setting the context and opening the folder also answer without it.
 * Loading and downloading report their course through events as well as through the reply. The
 * command tables are built once, and the start-up function prepares the state they rely on.
 */
#include "app/handlers/whisper_commands.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "app/handlers/whisper_parallel_commands.hpp"
#include "support/log.hpp"
#include "support/system_opener.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::whisper_engine::commands";
constexpr const char* kNoEngine = "Whisper engine not initialized";

using nlohmann::json;

// The service's engine; an error when the App has no service or the engine is not made yet.
Result<std::shared_ptr<WhisperEngine>> engine_of(CommandContext& context) {
  // The two failures have different texts, so a caller can tell a program without the service from
  // an engine that has not been made. The result keeps shared ownership, so the engine stays alive
  // for the whole command even if the service lets go of it meanwhile.
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  auto engine = service->engine();
  if (!engine) return fail(kNoEngine);
  return engine;
}

}  // namespace

CommandResult whisper_init_command(CommandContext& context) {
  // Asks for the service directly, since the engine that engine_of looks for is what this call is
  // meant to make.
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  VL_TRY(service->init());
  return json(nullptr);
}

CommandResult whisper_get_available_models(CommandContext& context) {
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  auto engine = service->engine();
  // Listing works before the engine exists: the service's folder is scanned instead, so the page
  // can show models early. Both paths reply in the same JSON form.
  if (!engine) {
    log::info(kTarget, "Whisper engine not initialized, scanning models directory directly");
    auto models = scan_whisper_models_directory(service->models_directory());
    if (!models) return models.error();
    return models_to_json(*models);
  }
  auto models = engine->discover_models();
  if (!models) return fail("Failed to discover models: " + models.error_text());
  return models_to_json(*models);
}

CommandResult whisper_load_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // Sent only once the name and the engine are known, so a call that fails earlier sends no
  // events. From here on each started event is followed by either a failed or a completed one.
  context.app().emit("model-loading-started", json{{"modelName", *name}});
  if (auto loaded = engine->load_model(*name); !loaded) {
    // The same text goes into the event and the reply, so windows that only listen see what the
    // caller sees.
    std::string text = "Failed to load model: " + loaded.error_text();
    context.app().emit("model-loading-failed", json{{"error", text}, {"modelName", *name}});
    return fail(std::move(text));
  }
  context.app().emit("model-loading-completed", json{{"modelName", *name}});
  return json(nullptr);
}

CommandResult whisper_get_current_model(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  auto name = engine->get_current_model();
  // No current model is a normal answer, sent as null.
  return name ? json(*name) : json(nullptr);
}

CommandResult whisper_is_model_loaded(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  return json(engine->is_model_loaded());
}

CommandResult whisper_has_available_models(CommandContext& context) {
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  auto engine = service->engine();
  // Without an engine the answer is false and not an error, unlike a missing service or a failed
  // discovery.
  if (!engine) return json(false);
  auto models = engine->discover_models();
  if (!models) return fail("Failed to discover models: " + models.error_text());
  for (const auto& m : *models)
    if (m.status.kind == SpeechModelStatus::Kind::Available) return json(true);
  return json(false);
}

// Makes sure a model is loaded and answers with its name. A loaded model is kept; otherwise the
// first available one in discovery order is loaded. With A not available, B available and C
// available, B is loaded and C is never looked at.
CommandResult whisper_validate_model_ready(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // Both questions must agree: if the engine reports a loaded model but gives no name, the code
  // goes on to discovery below.
  if (engine->is_model_loaded())
    if (auto name = engine->get_current_model()) return json(*name);
  auto models = engine->discover_models();
  if (!models) return fail("Failed to discover models: " + models.error_text());
  for (const auto& m : *models) {
    if (m.status.kind != SpeechModelStatus::Kind::Available) continue;
    // A failed load ends the command with that model's error; later available models are not tried
    // in its place.
    if (auto loaded = engine->load_model(m.name); !loaded)
      return fail(fmt::format("Failed to load model {}: {}", m.name, loaded.error_text()));
    return json(m.name);
  }
  return fail("No Whisper models are available. Please download a model to enable transcription.");
}

CommandResult whisper_transcribe_audio(CommandContext& context) {
  auto samples = context.arg<std::vector<float>>("audioData");
  if (!samples) return samples.error();
  // The service is fetched here instead of through engine_of because its language preference is
  // needed too. The preference is read at each call, so a change applies from the next
  // transcription.
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  auto engine = service->engine();
  if (!engine) return fail(kNoEngine);
  // The samples are moved into the engine to avoid copying a long recording, and are not usable
  // here afterwards.
  auto text = engine->transcribe_audio(std::move(*samples), service->language_preference());
  if (!text) return fail("Transcription failed: " + text.error_text());
  return json(*text);
}

CommandResult whisper_get_models_directory(CommandContext& context) {
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  return json(path_text(engine->models_dir()));
}

CommandResult transcription_set_context_bias(CommandContext& context) {
  auto text = context.optional_arg<std::string>("context");
  if (!text) return text.error();
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  // The context is kept by the service, so it can be set before an engine exists. Leaving the
  // argument out passes an empty optional in place of a text.
  service->set_context_bias(std::move(*text));
  return json(nullptr);
}

CommandResult whisper_delete_corrupted_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  auto deleted = engine->delete_corrupted_model(*name);
  if (!deleted) return fail("Failed to delete model: " + deleted.error_text());
  return json(*deleted);
}

CommandResult open_models_folder(CommandContext& context) {
  auto service = context.app().try_state<WhisperService>();
  if (!service) return fail(kNoWhisperService);
  // The folder comes from the service, so it can be opened before the engine is made.
  auto dir = service->models_directory();
  if (!dir) return fail("Models directory not initialized");
  std::error_code ec;
  // The error code form keeps exists from throwing. If the check itself fails it gives false, and
  // creation is then tried; create_directories sets ec anew, so only its own failure is reported.
  if (!fs::exists(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (ec) return fail("Failed to create directory: " + ec.message());
  }
  // The folder must exist by now, which is why it is created first. The log line below is written
  // only when opening succeeded.
  VL_TRY(process::open_folder(context.app().try_state<process::SystemOpener>(), *dir));
  log::info(kTarget, "Opened models folder: {}", path_text(*dir));
  return json(nullptr);
}

void emit_whisper_download_progress(shell::App& app, const std::string& model_name, std::uint8_t progress) {
  log::info(kTarget, "Download progress for {}: {}%", model_name, progress);
  app.emit("model-download-progress", json{{"modelName", model_name}, {"progress", progress}});
}

CommandResult whisper_download_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  shell::App& app = context.app();
  // The callback keeps its own copy of the model name but only a reference to the App, so the App
  // must outlive the download. Each progress call is logged and sent to the windows.
  auto done = engine->download_model(*name, [&app, model = *name](std::uint8_t p) {
    emit_whisper_download_progress(app, model, p);
  });
  // The event carries the plain error text, while the reply puts a prefix before it; a change to
  // one does not reach the other.
  if (!done) {
    app.emit("model-download-error", json{{"error", done.error_text()}, {"modelName", *name}});
    return fail("Failed to download model: " + done.error_text());
  }
  app.emit("model-download-complete", json{{"modelName", *name}});
  return json(nullptr);
}

CommandResult whisper_cancel_download(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // The reply is null whatever the cancel did, so the page cannot learn from it whether a download
  // was running.
  engine->cancel_download(*name);
  return json(nullptr);
}

std::span<const std::pair<std::string_view, CommandFn>> whisper_commands() {
  // Joins both tables once, on the first call, and keeps the result for the life of the program,
  // since the returned span points into it. The vector must not change afterwards, or spans
  // already given out would dangle. The engine commands come first.
  static const auto kAll = [] {
    std::vector<std::pair<std::string_view, CommandFn>> all(engine_commands().begin(), engine_commands().end());
    all.insert(all.end(), parallel_commands().begin(), parallel_commands().end());
    return all;
  }();
  return kAll;
}

std::span<const std::pair<std::string_view, CommandFn>> engine_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"whisper_init", whisper_init_command},
      {"whisper_get_available_models", whisper_get_available_models},
      {"whisper_load_model", whisper_load_model},
      {"whisper_get_current_model", whisper_get_current_model},
      {"whisper_is_model_loaded", whisper_is_model_loaded},
      {"whisper_has_available_models", whisper_has_available_models},
      {"whisper_validate_model_ready", whisper_validate_model_ready},
      {"whisper_transcribe_audio", whisper_transcribe_audio},
      {"whisper_get_models_directory", whisper_get_models_directory},
      {"transcription_set_context_bias", transcription_set_context_bias},
      {"whisper_delete_corrupted_model", whisper_delete_corrupted_model},
      {"open_models_folder", open_models_folder},
      {"whisper_download_model", whisper_download_model},
      {"whisper_cancel_download", whisper_cancel_download},
  };
  return kCommands;
}

Status setup_whisper_at_startup(shell::App& app, WhisperService& service) {
  // Registered before the folder is set, so the parallel commands' state is present even when the
  // folder step fails and its error is returned.
  app.manage(std::make_shared<ParallelProcessorState>());
  return service.set_models_directory();
}

}  // namespace vl::whisper_engine
