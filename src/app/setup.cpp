/*
 * Runs the start-up hooks in a fixed sequence and hands the background work to `spawn`. An error
 * from the speech library, the model folders or the database returns at once, so the steps after
 * it are not reached, while a failed pill window, tray or engine start is only logged. Tasks
 * spawned before such a return are not called back. The meeting scheduler comes last because it
 * needs the database step to have passed.
 */
#include "app/setup.hpp"

#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::app {
namespace {

constexpr const char* kTarget = "app_lib";

}  // namespace

std::filesystem::path speech_runtime_library(const std::filesystem::path& resource_dir) {
  return resource_dir / "binaries" / "onnxruntime" / "libonnxruntime.so";
}

Result<SetupOutcome> setup_app(shell::App& app, const SetupHooks& hooks,
                               const std::function<bool(std::function<void()>)>& spawn) {
  SetupOutcome outcome;
  // The task is copied into the closure because it may run after this function has returned; the
  // App is held by reference and must outlive it.
  auto start = [&](const std::function<void(shell::App&)>& task) {
    if (task) spawn([&app, task] { task(app); });
  };

  if (hooks.load_speech_runtime) {
    auto library = speech_runtime_library(paths::resource_dir());
    VL_TRY(hooks.load_speech_runtime(library));
  }
  log::info(kTarget, "Application setup complete");

  if (hooks.check_store_files) hooks.check_store_files(app);

  if (hooks.init_dictation_at_startup) hooks.init_dictation_at_startup(app);
  // A window already named "dictation-pill" is kept rather than prepared a second time.
  if (!hooks.desktop) {
    log::info("app_lib::dictation::pill", "Dictation: no display, so no pill window");
  } else if (hooks.prepare_dictation_pill_window && !app.window("dictation-pill")) {
    if (auto pill = hooks.prepare_dictation_pill_window(app); !pill)
      log::warn("app_lib::dictation::pill", "Dictation: could not prepare the pill window: {}", pill.error_text());
    else
      log::debug("app_lib::dictation::pill", "Dictation: pill window prepared.");
  }

  start(hooks.poll_inbox_unread);
  start(hooks.run_meeting_app_detection);

  if (!hooks.desktop) {
    log::info(kTarget, "No display: running without a tray");
  } else if (hooks.create_system_tray) {
    if (auto tray = hooks.create_system_tray(app); !tray)
      log::error(kTarget, "Failed to create system tray: {}", tray.error_text());
    else
      outcome.tray_created = true;
  }

  log::info(kTarget, "Initializing notification system...");
  start(hooks.init_notifications_at_startup);

  // Sets the folder before spawning the initialisation, so that the engine does not start without
  // it. A folder error goes back through VL_TRY and stops the set-up, but an initialisation error
  // arises in the task and can only be logged. `failure` is a format string with one {} for the
  // error text; it is captured as a bare pointer, so it must be a literal or live as long.
  auto engine = [&](const std::function<Status(shell::App&)>& set_dir, const std::function<Status()>& init,
                    const char* failure) -> Status {
    if (set_dir) VL_TRY(set_dir(app));
    if (init) spawn([init, failure] {
      if (auto started = init(); !started) log::error(kTarget, fmt::runtime(failure), started.error_text());
    });
    return ok();
  };
  VL_TRY(engine(hooks.set_whisper_models_directory, hooks.whisper_init, "Failed to initialize Whisper engine on startup: {}"));
  VL_TRY(engine(hooks.set_parakeet_models_directory, hooks.parakeet_init, "Failed to initialize Parakeet engine on startup: {}"));
  if (hooks.init_diarization_models_dir) VL_TRY(hooks.init_diarization_models_dir(app));
  start(hooks.restore_diarization_on_startup);
  start(hooks.init_builtin_model_manager_on_startup);

  if (hooks.initialize_database_on_startup) {
    if (auto opened = hooks.initialize_database_on_startup(app); !opened)
      return fail("Failed to initialize database: " + opened.error_text());
  }

  log::info(kTarget, "Initializing bundled templates directory...");
  auto templates = paths::resource_dir() / "templates";
  log::info(kTarget, "Setting bundled templates directory to: {}", templates.string());
  if (hooks.init_bundled_templates_dir) hooks.init_bundled_templates_dir(templates);
  start(hooks.start_meeting_scheduler);
  return outcome;
}

}  // namespace vl::app
