/*
 * Stops and saves a recording for the tray: it shows the stopping state, passes on a time-stamped
 * WAV path, then emits the completion event or logs the failure and refreshes the menu. The hooks
 * are shared under a mutex.
 */
#include "audio/recording/tray_stop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "audio/recording/shutdown.hpp"
#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::tray";

std::mutex hooks_mutex;
TrayHooks hooks_value;

}  // namespace

// Hands out a copy, so a hook runs without the mutex held and may itself call set_tray_hooks.
TrayHooks tray_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks_value;
}

void set_tray_hooks(TrayHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  hooks_value = std::move(hooks);
}

Status stop_recording_from_tray(shell::App& app, std::string_view source) {
  auto data_dir = paths::app_data_dir();
  // Leaves before the tray changes or the stop begins.
  if (!data_dir) return data_dir.error();
  if (auto show = tray_hooks().show_stopping) show(app);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      rt::default_clock().system_now().time_since_epoch())
                      .count();
  RecordingArgs args{(*data_dir / fmt::format("recording_{}.wav", ms)).string()};
  auto stopped = stop_recording_and_save(app, args);
  if (!stopped) {
    log::error(kTarget, "{}: failed to stop recording: {}", source, stopped.error_text());
    if (auto refresh = recording_hooks().update_tray_menu) refresh(app);
    return stopped;
  }
  app.emit("recording-stop-complete", true);
  return ok();
}

}  // namespace vl::audio
