/*
 * Runs the full stop for callers that have no save path of their own: it shows the stop, builds a
 * path in the data folder, stops and saves, then announces completion. After the stopping display,
 * both failure paths refresh the tray menu so that it does not go on showing a stop under way.
 */
#include "recording/tray_stop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

#include "recording/recording_service.hpp"
#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::tray";

// "recording-2026-03-01T14-05-09.wav", in local time.
std::string save_file_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(rt::default_clock().system_now());
  std::tm local{};
  // Starts empty, so a failed time conversion gives "recording-.wav" rather than unset bytes.
  char stamp[32] = "";
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return fmt::format("recording-{}.wav", stamp);
}

}  // namespace

Status stop_recording_from_tray(shell::App& app, std::string_view source) {
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  // Shown before the stop begins, because stop_recording_and_save returns only with the result.
  if (auto show = service->tray_hooks().show_stopping) show(app);
  log::info(kTarget, "{}: Stopping recording...", source);

  const RecordingHooks hooks = service->hooks();
  auto data_dir = paths::app_data_dir();
  if (!data_dir) {
    log::error(kTarget, "Failed to get app data dir: {}", data_dir.error_text());
    if (hooks.update_tray_menu) hooks.update_tray_menu(app);
    return data_dir.error();
  }

  RecordingArgs args{(*data_dir / save_file_name()).string()};
  auto stopped = stop_recording_and_save(*service, app, args, hooks);
  if (!stopped) {
    log::error(kTarget, "{}: Failed to stop recording: {}", source, stopped.error_text());
    if (hooks.update_tray_menu) hooks.update_tray_menu(app);
    return stopped;
  }
  log::info(kTarget, "{}: Recording stopped successfully", source);
  // Sent only after a successful stop; a failed one is reported through the returned status.
  app.emit("recording-stop-complete", true);
  return ok();
}

}  // namespace vl::audio
