/*
 * Stands in for system-audio detection on a platform where starting it only logs a warning and
 * drops the callback. The event handler does not depend on the detector: it turns the event it is
 * given into a log line and an app event. Device names are read from the host anew on each call.
 */
#include "audio/devices/system_detector.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {

void SystemAudioDetector::start_monitoring(SystemAudioCallback callback) {
  log::warn("app_lib::audio::system_detector", "System audio detection is only supported on macOS");
  callback.reset();
}

std::shared_ptr<SystemAudioDetectorState> system_audio_detector_state(shell::App& app) {
  if (auto found = app.try_state<SystemAudioDetectorState>()) return found;
  // The slot is looked up again after manage, so callers racing on first use share one mutex and
  // one detector.
  app.manage(std::make_shared<SystemAudioDetectorState>());  // a racing first registration wins
  return app.try_state<SystemAudioDetectorState>();
}

void on_system_audio_event(shell::App& app, const SystemAudioEvent& event) {
  constexpr std::string_view target = "app_lib::audio::system_audio_commands";
  if (event.kind == SystemAudioEvent::Kind::Started) {
    log::info(target, "System audio started by apps: {}", fmt::format("{::?}", event.apps));
    app.emit("system-audio-started", nlohmann::json(event.apps));
  } else {
    app.emit("system-audio-stopped", nullptr);
    log::info(target, "System audio stopped");
  }
}

Result<std::vector<std::string>> list_output_device_names(AudioHost& host) {
  auto outputs = host.output_devices();
  if (!outputs) return fail(fmt::format("Failed to enumerate output devices: {}", outputs.error_text()));
  std::vector<std::string> names;
  // A device whose name cannot be read is left out, so positions here need not match the host's
  // list.
  for (const auto& d : *outputs)
    if (auto name = host.device_name(d)) names.push_back(*name);
  return names;
}

}  // namespace vl::audio
