/*
 * Carries out one attempt to bring a lost device back into a running recording, and builds the
 * status record shown meanwhile. An attempt lists the devices, looks for the name, restarts both
 * capture streams and then records the new device in the state. It does not loop: an answer of
 * false means the caller may try again later.
 */
#include "recording/reconnection.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "audio/devices/discovery.hpp"
#include "support/log.hpp"

namespace vl::audio {

namespace {
constexpr std::string_view kTarget = "app_lib::audio::recording_manager";
}

ReconnectionStatus ReconnectionStatus::of(const RecordingState* state) {
  ReconnectionStatus status;
  if (!state) return status;
  status.is_reconnecting = state->is_reconnecting();
  if (auto lost = state->get_disconnected_device(); lost && lost->device) {
    // Any type text other than "SystemAudio" is reported as the microphone.
    auto type = lost->device_type == "SystemAudio" ? MonitoredDeviceType::SystemAudio : MonitoredDeviceType::Microphone;
    status.disconnected_device = DisconnectedDeviceInfo{lost->device->name, type};
  }
  return status;
}

nlohmann::ordered_json ReconnectionStatus::to_json() const {
  nlohmann::ordered_json j;
  j["is_reconnecting"] = is_reconnecting;
  if (disconnected_device) {
    nlohmann::ordered_json info;
    vl::audio::to_json(info, *disconnected_device);
    j["disconnected_device"] = std::move(info);
  } else {
    j["disconnected_device"] = nullptr;
  }
  return j;
}

Result<MonitoredDeviceType> parse_monitored_device_type(std::string_view text) {
  if (text == "Microphone") return MonitoredDeviceType::Microphone;
  if (text == "SystemAudio") return MonitoredDeviceType::SystemAudio;
  return fail(fmt::format("Invalid device type: {}", text));
}

Result<bool> reconnect_device(RecordingState& state, AudioStreamManager& streams, std::string_view name,
                              MonitoredDeviceType type, const DeviceLister& lister, rt::Clock& clock) {
  log::info(kTarget, "🔄 Attempting to reconnect device: {} ({})", name, monitored_type_name(type));
  auto listed = lister();
  if (!listed) return listed.error();

  const AudioDevice* found = nullptr;
  for (const auto& device : *listed) {
    if (device.name == name) {
      found = &device;
      break;
    }
  }
  if (!found) {
    log::warn(kTarget, "❌ Device '{}' not yet available", name);
    return false;
  }
  log::info(kTarget, "✅ Device '{}' found, recreating stream...", name);
  // Copied because `found` points into `listed`, which ends with this call, while the streams and
  // the state go on using the device.
  auto fresh = std::make_shared<const AudioDevice>(*found);

  const bool microphone = type == MonitoredDeviceType::Microphone;
  // The device that was not lost; its stream is stopped with the other one and must be started
  // again beside the new device.
  AudioDeviceRef kept = microphone ? state.get_system_device() : state.get_microphone_device();

  streams.stop_all();
  clock.sleep_for(std::chrono::milliseconds(100));
  VL_TRY(microphone ? streams.start_audio_streams(fresh, kept) : streams.start_audio_streams(kept, fresh));

  // The state takes the new device after the streams have started, so a failed start returns with
  // the state's devices not replaced.
  if (microphone) {
    state.set_microphone_device(fresh);
    log::info(kTarget, "✅ Microphone reconnected successfully");
  } else {
    state.set_system_device(fresh);
    log::info(kTarget, "✅ System audio reconnected successfully");
  }
  return true;
}

}  // namespace vl::audio
