#include "app/assembly.hpp"

#include "audio/capture/commands.hpp"
#include "audio/devices/commands.hpp"
#include "audio/devices/meeting_apps.hpp"
#include "audio/recording/lifecycle_commands.hpp"
#include "audio/recording/lifecycle_wiring.hpp"
#include "audio/recording/periphery_commands.hpp"
#include "audio/transcription/commands.hpp"
#include "audio/transcription/transcript_config.hpp"
#include "api/meetings_commands.hpp"
#include "app/console.hpp"
#include "app/file_commands.hpp"
#include "app/ui_language.hpp"
#include "database/commands.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "onboarding/commands.hpp"
#include "parakeet_engine/canary.hpp"
#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "runtime/task_pool.hpp"
#include "summary/llm_client_commands.hpp"
#include "summary/summary_commands.hpp"
#include "summary/template_loader.hpp"
#include "support/log.hpp"
#include "support/onnx_runtime.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::app {
namespace {

Status load_speech_runtime(const std::filesystem::path& library) {
  auto api = load_onnx_runtime(library);
  if (!api) return api.error();
  if (auto env = ort::environment(); !env)
    log::error("app_lib", "Failed to initialize bundled ONNX Runtime from {}: {}", library.string(), env.error_text());
  else
    log::info("app_lib", "Initialized bundled ONNX Runtime from {}", library.string());
  return ok();
}

}  // namespace

Status assemble(Assembly& a) {
  auto& c = a.commands;
  VL_TRY(c.bind("show_console", show_console));
  VL_TRY(c.bind("hide_console", hide_console));
  VL_TRY(c.bind("toggle_console", toggle_console));
  VL_TRY(c.bind("read_audio_file", read_audio_file));
  VL_TRY(c.bind("save_transcript", save_transcript));
  VL_TRY(c.bind("write_file_to_path", write_file_to_path));
  VL_TRY(c.bind("set_ui_locale", set_ui_locale));
  for (const auto& [name, fn] : onboarding::onboarding_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : database::database_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::audio_device_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::audio_capture_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::recording_periphery_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : audio::recording_lifecycle_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : whisper_engine::whisper_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : parakeet::parakeet_commands()) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : transcription::transcription_commands()) VL_TRY(c.bind(name, fn));
  VL_TRY(c.bind("api_get_transcript_config", transcription::api_get_transcript_config_command));
  for (const auto& [name, fn] : summary::provider_commands()) VL_TRY(c.bind(name, fn));
  // A summary job waits on a model, so it runs on the blocking pool.
  for (const auto& [name, fn] : summary::summary_commands(rt::spawn_blocking)) VL_TRY(c.bind(name, fn));
  for (const auto& [name, fn] : api::meetings_commands()) VL_TRY(c.bind(name, fn));

  a.setup.load_speech_runtime = load_speech_runtime;
  a.setup.init_bundled_templates_dir = summary::init_bundled_templates_dir;
  a.setup.run_meeting_app_detection = [](shell::App& app) { audio::run_meeting_app_detection(app); };
  a.setup.set_whisper_models_directory = whisper_engine::setup_whisper_at_startup;
  a.setup.whisper_init = whisper_engine::whisper_init;
  a.setup.set_parakeet_models_directory = parakeet::set_parakeet_models_directory;
  a.setup.parakeet_init = parakeet::parakeet_init;
  parakeet::set_ui_language_source(get_ui_language);
  transcription::install_transcription_neighbours();
  audio::install_recording_lifecycle();
  a.setup.initialize_database_on_startup = database::initialize_database_on_startup;

  a.exit.stop_recording = audio::stop_recording_for_exit;
  a.exit.database_present = [](shell::App& app) { return app.try_state<database::AppState>() != nullptr; };
  a.exit.cleanup_database = [](shell::App& app) {
    if (auto state = app.try_state<database::AppState>()) state->db_manager.cleanup();
  };
  return ok();
}

}  // namespace vl::app
