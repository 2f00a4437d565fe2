#include "app/handlers/audio_device_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>

#include "audio/devices/discovery.hpp"
#include "audio/devices/system_detector.hpp"
#include "runtime/task_pool.hpp"
#include "support/log.hpp"

namespace vl::audio {

CommandResult get_audio_devices(CommandContext&) {
  auto devices = list_audio_devices();
  if (!devices) return fail(fmt::format("Failed to list audio devices: {}", devices.error_text()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) out.push_back(d);
  return out;
}

CommandResult trigger_microphone_permission(CommandContext&) {
  return nlohmann::ordered_json(trigger_audio_permission());
}

CommandResult echo_cancellation_supported(CommandContext&) { return nlohmann::ordered_json(false); }

CommandResult get_system_audio_monitoring_status(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  std::lock_guard lock(slot->mutex);
  return nlohmann::ordered_json(slot->detector.has_value());
}

CommandResult start_system_audio_monitoring(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  std::lock_guard lock(slot->mutex);
  if (slot->detector) return fail("System audio monitoring is already active");
  SystemAudioDetector detector;
  auto* app = &context.app();
  detector.start_monitoring(std::make_shared<std::function<void(const SystemAudioEvent&)>>(
      [app](const SystemAudioEvent& e) { on_system_audio_event(*app, e); }));
  slot->detector = detector;
  return nlohmann::ordered_json(nullptr);
}

CommandResult stop_system_audio_monitoring(CommandContext& context) {
  auto slot = system_audio_detector_state(context.app());
  std::lock_guard lock(slot->mutex);
  if (!slot->detector) return fail("System audio monitoring is not active");
  slot->detector.reset();
  return nlohmann::ordered_json(nullptr);
}

CommandResult check_system_audio_permissions_command(CommandContext&) {
  return nlohmann::ordered_json(audio_host().output_devices().ok());
}

CommandResult list_system_audio_devices_command(CommandContext&) {
  auto names = list_output_device_names();
  if (!names) return fail(fmt::format("Failed to list system audio devices: {}", names.error_text()));
  return nlohmann::ordered_json(*names);
}

CommandResult start_system_audio_capture_command(CommandContext&) {
  return fail("Failed to start system audio capture: System audio capture not yet implemented for this platform");
}

CommandResult trigger_system_audio_permission_command(CommandContext&) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool posted = rt::spawn_blocking([done] {
    log::info("app_lib::audio::permissions", "System audio permissions not required on this platform");
    done->set_value();
  });
  if (!posted) return fail("Task join error: the blocking pool has shut down");
  finished.wait();
  return nlohmann::ordered_json(true);
}

CommandResult check_screen_recording_permission_command(CommandContext&) { return nlohmann::ordered_json(true); }

CommandResult request_screen_recording_permission_command(CommandContext&) {
  return nlohmann::ordered_json(nullptr);
}

std::span<const std::pair<std::string_view, CommandFn>> audio_device_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"get_audio_devices", get_audio_devices},
      {"trigger_microphone_permission", trigger_microphone_permission},
      {"echo_cancellation_supported", echo_cancellation_supported},
      {"get_system_audio_monitoring_status", get_system_audio_monitoring_status},
      {"start_system_audio_monitoring", start_system_audio_monitoring},
      {"stop_system_audio_monitoring", stop_system_audio_monitoring},
      {"check_system_audio_permissions_command", check_system_audio_permissions_command},
      {"list_system_audio_devices_command", list_system_audio_devices_command},
      {"start_system_audio_capture_command", start_system_audio_capture_command},
      {"trigger_system_audio_permission_command", trigger_system_audio_permission_command},
      {"check_screen_recording_permission_command", check_screen_recording_permission_command},
      {"request_screen_recording_permission_command", request_screen_recording_permission_command},
  };
  return kCommands;
}

}  // namespace vl::audio
