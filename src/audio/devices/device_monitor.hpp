#pragma once
// Watches a recording's devices by polling the device list: reports a device missing for a few
// consecutive checks, its return, and changes in the number of listed devices. It only queues
// events; the interface drains them with try_next_event.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::audio {

enum class MonitoredDeviceType { Microphone = 0, SystemAudio = 1 };

// "Microphone" / "SystemAudio": logs and event JSON.
constexpr std::string_view monitored_type_name(MonitoredDeviceType t) {
  return t == MonitoredDeviceType::Microphone ? "Microphone" : "SystemAudio";
}
// "Microphone" / "System": what the reconnection status shows.
constexpr std::string_view monitored_type_display(MonitoredDeviceType t) {
  return t == MonitoredDeviceType::Microphone ? "Microphone" : "System";
}

struct MonitoredDevice {
  std::string name;
  std::uint32_t missed_checks = 0;
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;
  bool is_bluetooth = false;

  // is_bluetooth when the name holds "airpods", "bluetooth" or "wireless" in any letter case.
  static MonitoredDevice make(std::string name, MonitoredDeviceType type);
};

struct DeviceEvent {
  enum class Kind { DeviceDisconnected, DeviceReconnected, DeviceListChanged };
  Kind kind = Kind::DeviceListChanged;
  std::string device_name;  // empty for DeviceListChanged
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;

  bool operator==(const DeviceEvent&) const = default;
};

std::string_view device_event_kind_name(DeviceEvent::Kind k);
// {"type": ...} plus "device_name" and "device_type" for the two device variants.
void to_json(nlohmann::ordered_json& j, const DeviceEvent& event);

// {"name": ..., "device_type": "Microphone" | "System"}: a lost device in the reconnection status.
struct DisconnectedDeviceInfo {
  std::string name;
  MonitoredDeviceType device_type = MonitoredDeviceType::Microphone;
};
void to_json(nlohmann::ordered_json& j, const DisconnectedDeviceInfo& info);

// The device list one check reads: list_audio_devices() on the recording's host, or a test's own.
using DeviceLister = std::function<Result<std::vector<AudioDevice>>()>;

class AudioDeviceMonitor {
 public:
  // `lister` must not be empty.
  explicit AudioDeviceMonitor(DeviceLister lister, rt::Clock& clock = rt::default_clock());
  // Stops a running task.
  ~AudioDeviceMonitor();
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  // Starts watching (microphone first). Already running: warns and succeeds. Neither device:
  // "No devices to monitor". Returns at once; the first check follows 2 s later.
  Status start_device_monitor(const AudioDeviceRef& microphone, const AudioDeviceRef& system);
  // Ends the task and waits for it (a check in progress finishes first). Never fails.
  void stop();
  // The oldest queued event, without waiting. Events outlive the task until taken.
  std::optional<DeviceEvent> try_next_event();
  bool running() const { return task_.joinable(); }

 private:
  DeviceLister lister_;
  rt::Clock& clock_;
  std::shared_ptr<rt::Channel<DeviceEvent>> events_;
  rt::CancelToken stop_signal_;
  std::jthread task_;
};

// The task body: checks on an interval of 2 s while a device is missing, else 5 s, until `stop`.
void run_device_monitor(std::vector<MonitoredDevice> devices, std::shared_ptr<rt::Channel<DeviceEvent>> events,
                        rt::CancelToken stop, const DeviceLister& lister, rt::Clock& clock);

}  // namespace vl::audio
