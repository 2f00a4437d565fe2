#pragma once
// What happens when a window is closed and when the process is on its way out.
#include <chrono>
#include <functional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace vl::app {

struct ExitHooks {
  // True when the database's state is registered.
  std::function<bool(shell::App&)> database_present;
  // Checkpoints the write-ahead log and closes the connection pool; reports nothing.
  std::function<void(shell::App&)> cleanup_database;
  // Takes the built-in model runner out of its slot and, when there was one, stops it.
  std::function<void()> shutdown_sidecar;
  // Stops and saves a running meeting recording (waiting for a start or stop under way first);
  // runs before everything else.
  std::function<void(shell::App&)> stop_recording = {};
  // Told as each step after the recording's save begins ("stopping the work under way", "closing
  // the database", "stopping the model runner") with the time it may take: everything under way
  // is cancelled by then, so only a fault outlasts it.
  std::function<void(std::string_view step, std::chrono::milliseconds bound)> entering = {};
  // Ends the work under way (model calls, downloads, imports, sign-ins, module tasks) as
  // cancelled and joins it; runs before the database closes, so that it can write its endings.
  std::function<void()> stop_work = {};
};

// A close request of the window "main" is prevented and the window hidden, when a tray exists to
// bring it back. Without a tray nothing could show it again, so the close request ends the
// application through the exit path instead. Other windows and events are left to the default.
void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event, bool tray_available);

enum class RunEvent { exit_requested, exit };

// What a late step of the exit may take once the work under way is cancelled.
inline constexpr std::chrono::milliseconds kExitStepBound{2000};

// On `exit` only: logs, runs cleanup_on_exit to its end, logs again. Never prevents an exit.
void handle_run_event(shell::App& app, RunEvent event, const ExitHooks& hooks);

// A running recording first (so its audio is saved), then the work under way, then the database,
// then the model runner; no failure stops the clean-up.
void cleanup_on_exit(shell::App& app, const ExitHooks& hooks);

}  // namespace vl::app
