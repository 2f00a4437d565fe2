#pragma once
// The set-up step: runs once on the main thread when the loop starts and prepares, in a fixed
// order, what the features need. Each later subsystem is reached through a hook that stays empty
// until the subsystem exists; an empty hook is skipped.
#include <filesystem>
#include <functional>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace vl::app {

struct SetupHooks {
  // False without a display: the tray and the overlay window are not made, and that is said as
  // information rather than as the failure it would be on a desktop.
  bool desktop = true;
  // Loads the speech runtime library from this file; a failure stops the start.
  std::function<Status(const std::filesystem::path& library)> load_speech_runtime;
  // Reads every store file once, so that a damaged one is set aside before anything uses it.
  std::function<void(shell::App&)> check_store_files;
  std::function<void(shell::App&)> init_dictation_at_startup;
  std::function<Status(shell::App&)> prepare_dictation_pill_window;
  // Background work started as tasks and never awaited.
  std::function<void(shell::App&)> poll_inbox_unread;
  std::function<void(shell::App&)> run_meeting_app_detection;
  std::function<Status(shell::App&)> create_system_tray;
  std::function<void(shell::App&)> init_notifications_at_startup;
  // Each sets its models folder; failing to find the application data folder stops the start.
  std::function<Status(shell::App&)> set_whisper_models_directory;
  std::function<Status()> whisper_init;
  std::function<Status(shell::App&)> set_parakeet_models_directory;
  std::function<Status()> parakeet_init;
  std::function<Status(shell::App&)> init_diarization_models_dir;
  std::function<void(shell::App&)> restore_diarization_on_startup;
  std::function<void(shell::App&)> init_builtin_model_manager_on_startup;
  // Opens the database when one exists (registering its state, or what was wrong with the file);
  // only a missing application data folder stops the start.
  std::function<Status(shell::App&)> initialize_database_on_startup;
  std::function<void(const std::filesystem::path&)> init_bundled_templates_dir;
  // Started as a task once the database is open: announces the meetings of a connected account.
  std::function<void(shell::App&)> start_meeting_scheduler;
};

struct SetupOutcome {
  bool tray_created = false;
};

// Runs the steps in order. Fails only where the start must stop (the speech runtime library
// cannot be loaded, the application data folder cannot be found).
// `spawn` starts the background tasks.
Result<SetupOutcome> setup_app(shell::App& app, const SetupHooks& hooks,
                               const std::function<bool(std::function<void()>)>& spawn);

// The speech runtime library below the resource folder.
std::filesystem::path speech_runtime_library(const std::filesystem::path& resource_dir);

}  // namespace vl::app
