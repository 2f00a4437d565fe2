#include "recording/tray_stop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "recording/recording_service.hpp"
#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::tray";

}  // namespace

Status stop_recording_from_tray(shell::App& app, std::string_view source) {
  auto service = find_recording_service(app);
  if (!service) return fail(kNoRecordingService);
  auto data_dir = paths::app_data_dir();
  if (!data_dir) return data_dir.error();
  if (auto show = service->tray_hooks().show_stopping) show(app);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      rt::default_clock().system_now().time_since_epoch())
                      .count();
  RecordingArgs args{(*data_dir / fmt::format("recording_{}.wav", ms)).string()};
  const RecordingHooks hooks = service->hooks();
  auto stopped = stop_recording_and_save(*service, app, args, hooks);
  if (!stopped) {
    log::error(kTarget, "{}: failed to stop recording: {}", source, stopped.error_text());
    if (hooks.update_tray_menu) hooks.update_tray_menu(app);
    return stopped;
  }
  app.emit("recording-stop-complete", true);
  return ok();
}

}  // namespace vl::audio
