/*
 * Turns window and run events into hiding, an exit request or the ordered clean-up. The clean-up
 * steps come in as hooks, and an empty hook is skipped. The order matters: work that may still
 * write has to end before the database closes.
 */
#include "app/exit_path.hpp"

#include "support/log.hpp"

namespace vl::app {
namespace {
constexpr const char* kTarget = "app_lib";
// The runner's own shutdown waits 3 s for the process before it kills it.
constexpr std::chrono::milliseconds kRunnerBound{4000};
}  // namespace

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event, bool tray_available) {
  if (event.kind != shell::WindowEvent::Kind::close_requested || window.label() != "main") return;
  if (!tray_available) {
    app.request_exit(0);
    return;
  }
  // Set before hiding, so a failed hide leaves the window open instead of letting it close.
  event.prevent_close = true;
  if (auto hidden = window.hide(); !hidden)
    log::error(kTarget, "Failed to hide main window on close request: {}", hidden.error_text());
  else
    log::info(kTarget, "Main window hidden to tray on close request");
}

void handle_run_event(shell::App& app, RunEvent event, const ExitHooks& hooks) {
  if (event != RunEvent::exit) return;
  log::info(kTarget, "Application exiting, cleaning up resources...");
  cleanup_on_exit(app, hooks);
  log::info(kTarget, "Application cleanup complete");
}

void cleanup_on_exit(shell::App& app, const ExitHooks& hooks) {
  const auto entering = [&hooks](std::string_view step, std::chrono::milliseconds bound = kExitStepBound) {
    if (hooks.entering) hooks.entering(step, bound);
  };
  // No step is announced for the save, so it runs without a bound from here.
  if (hooks.stop_recording) hooks.stop_recording(app);
  // Whether or not a database exists: a first launch can have a sign-in or a download under way.
  entering("stopping the work under way");
  if (hooks.stop_work) hooks.stop_work();
  if (hooks.database_present && hooks.database_present(app)) {
    entering("closing the database");
    log::info(kTarget, "Starting database cleanup...");
    if (hooks.cleanup_database) hooks.cleanup_database(app);
    log::info(kTarget, "Database cleanup completed successfully");
  } else {
    log::warn(kTarget, "AppState not available for database cleanup (likely first launch)");
  }
  // The 4000 ms bound replaces the default 2000 ms, leaving a second beyond the runner's own 3 s
  // wait.
  entering("stopping the model runner", kRunnerBound);
  log::info(kTarget, "Cleaning up sidecar...");
  if (hooks.shutdown_sidecar) hooks.shutdown_sidecar();
}

}  // namespace vl::app
