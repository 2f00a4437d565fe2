#pragma once
// Reconnecting a lost recording device: one pass that finds the device by name and rebuilds the
// recording's capture streams around it, and the status record the interface polls meanwhile.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "audio/capture/stream.hpp"
#include "audio/devices/device_monitor.hpp"
#include "recording/recording_state.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::audio {

// {"is_reconnecting", "disconnected_device"} in this order.
struct ReconnectionStatus {
  bool is_reconnecting = false;
  std::optional<DisconnectedDeviceInfo> disconnected_device;

  // From the running recording's state; false and null without one.
  static ReconnectionStatus of(const RecordingState* state);
  nlohmann::ordered_json to_json() const;
};

// "Microphone" or "SystemAudio", as the device events carry them; else "Invalid device type: {}".
Result<MonitoredDeviceType> parse_monitored_device_type(std::string_view text);

// Lists the devices with `lister` (not empty), takes the first whose name is
// exactly `name`, stops every stream of `streams`, waits 100 ms and starts them again with the new
// device in place of the lost one and the state's other device kept. False when no device has
// that name yet (nothing changes). The caller holds the recording's lock for the whole call.
Result<bool> reconnect_device(RecordingState& state, AudioStreamManager& streams, std::string_view name,
                              MonitoredDeviceType type, const DeviceLister& lister,
                              rt::Clock& clock = rt::default_clock());

}  // namespace vl::audio
