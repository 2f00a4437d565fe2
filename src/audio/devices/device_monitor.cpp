/*
 * Polls the device list on a background thread and queues an event when a watched device goes
 * missing or comes back, or when the list changes size. start_device_monitor builds the watch list
 * and moves it into the task, so the miss counters belong to that thread alone and need no lock.
 * The two sides talk through the event channel and the stop token. A restart gets a new token but
 * keeps the channel, so events left from an earlier run can still be taken.
 */
#include "audio/devices/device_monitor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "audio/devices/discovery.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::device_monitor";

}  // namespace

MonitoredDevice MonitoredDevice::make(std::string name, MonitoredDeviceType type) {
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The flag decides how many missed checks run_device_monitor allows before it reports the device
  // as lost.
  bool bt = lower.find("airpods") != std::string::npos || lower.find("bluetooth") != std::string::npos ||
            lower.find("wireless") != std::string::npos;
  return {std::move(name), 0, type, bt};
}

std::string_view device_event_kind_name(DeviceEvent::Kind k) {
  switch (k) {
    case DeviceEvent::Kind::DeviceDisconnected: return "DeviceDisconnected";
    case DeviceEvent::Kind::DeviceReconnected: return "DeviceReconnected";
    case DeviceEvent::Kind::DeviceListChanged: return "DeviceListChanged";
  }
  return "DeviceListChanged";
}

void to_json(nlohmann::ordered_json& j, const DeviceEvent& event) {
  j = nlohmann::ordered_json::object();
  j["type"] = device_event_kind_name(event.kind);
  // A list change concerns no single device; its device_type is only a filler and stays out of the
  // JSON.
  if (event.kind == DeviceEvent::Kind::DeviceListChanged) return;
  j["device_name"] = event.device_name;
  j["device_type"] = monitored_type_name(event.device_type);
}

void to_json(nlohmann::ordered_json& j, const DisconnectedDeviceInfo& info) {
  j = nlohmann::ordered_json::object();
  j["name"] = info.name;
  j["device_type"] = monitored_type_display(info.device_type);
}

AudioDeviceMonitor::AudioDeviceMonitor(DeviceLister lister, rt::Clock& clock)
    : lister_(std::move(lister)),
      clock_(clock),
      events_(std::make_shared<rt::Channel<DeviceEvent>>()) {}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  // The loop ends only through this token. The jthread's own destructor requests a stop through a
  // std::stop_token, which the task never looks at, so joining without the cancel would wait
  // forever.
  stop_signal_.cancel();
  if (task_.joinable()) task_.join();
}

Status AudioDeviceMonitor::start_device_monitor(const AudioDeviceRef& microphone, const AudioDeviceRef& system) {
  if (task_.joinable()) {
    log::warn(kTarget, "Device monitor already running");
    return ok();
  }
  std::vector<MonitoredDevice> devices;
  if (microphone) {
    devices.push_back(MonitoredDevice::make(microphone->name, MonitoredDeviceType::Microphone));
    log::info(kTarget, "🔍 Monitoring microphone: '{}' (Bluetooth: {})", devices.back().name, devices.back().is_bluetooth);
  }
  if (system) {
    devices.push_back(MonitoredDevice::make(system->name, MonitoredDeviceType::SystemAudio));
    log::info(kTarget, "🔍 Monitoring system audio: '{}' (Bluetooth: {})", devices.back().name, devices.back().is_bluetooth);
  }
  if (devices.empty()) return fail("No devices to monitor");
  // Replaces the token an earlier stop() cancelled. This must come before the lambda below copies
  // it, or the task and stop() would hold different tokens.
  stop_signal_ = rt::CancelToken();
  // The task gets its own device list, lister and channel pointer, but the clock only by
  // reference, so the clock must outlive the task.
  task_ = std::jthread([devices = std::move(devices), events = events_, stop = stop_signal_, lister = lister_,
                        &clock = clock_]() mutable { run_device_monitor(std::move(devices), events, stop, lister, clock); });
  log::info(kTarget, "✅ Device monitor started");
  return ok();
}

void AudioDeviceMonitor::stop() {
  log::info(kTarget, "Stopping device monitor");
  stop_signal_.cancel();
  if (task_.joinable()) task_.join();
  task_ = std::jthread();
  log::info(kTarget, "Device monitor stopped");
}

std::optional<DeviceEvent> AudioDeviceMonitor::try_next_event() { return events_->try_receive(); }

void run_device_monitor(std::vector<MonitoredDevice> devices, std::shared_ptr<rt::Channel<DeviceEvent>> events,
                        rt::CancelToken stop, const DeviceLister& lister, rt::Clock& clock) {
  using namespace std::chrono_literals;
  // Starting from zero makes the first successful check report DeviceListChanged whenever it finds
  // at least one device.
  std::size_t previous_count = 0;
  auto interval = std::chrono::seconds(2);
  for (;;) {
    if (stop.wait_for(interval, clock)) {
      log::info(kTarget, "Device monitor received stop signal");
      return;
    }
    auto listed = lister();
    // A failed listing says nothing about the devices: miss counts, previous count and interval
    // all stay as they are until the next check.
    if (!listed) {
      log::error(kTarget, "Failed to list audio devices: {}", listed.error_text());
      continue;
    }
    if (listed->size() != previous_count) {
      log::debug(kTarget, "Device list changed: {} -> {} devices", previous_count, listed->size());
      events->send({DeviceEvent::Kind::DeviceListChanged, {}, MonitoredDeviceType::Microphone});
    }
    previous_count = listed->size();
    for (auto& d : devices) {
      bool found = std::any_of(listed->begin(), listed->end(), [&](const AudioDevice& a) { return a.name == d.name; });
      if (found) {
        // One miss is enough, even below the threshold, so DeviceReconnected can arrive without a
        // DeviceDisconnected before it.
        if (d.missed_checks != 0) {
          log::info(kTarget, "✅ Device '{}' reconnected after {} missing checks", d.name, d.missed_checks);
          events->send({DeviceEvent::Kind::DeviceReconnected, d.name, d.device_type});
          d.missed_checks = 0;
        }
        continue;
      }
      d.missed_checks += 1;
      std::uint32_t threshold = d.is_bluetooth ? 3 : 2;
      log::debug(kTarget, "⚠️ Device '{}' missing for {} checks (threshold: {})", d.name, d.missed_checks, threshold);
      // Equality, not >=, so one absence is reported once however long it lasts. The first miss
      // sets the interval to 2 s, so a wired device is reported about 2 s after that miss (2
      // checks) and a Bluetooth one about 4 s after it (3 checks).
      if (d.missed_checks == threshold) {
        log::warn(kTarget, "❌ Device '{}' ({}) disconnected!", d.name, monitored_type_name(d.device_type));
        events->send({DeviceEvent::Kind::DeviceDisconnected, d.name, d.device_type});
      }
    }
    bool missing = std::any_of(devices.begin(), devices.end(), [](const MonitoredDevice& d) { return d.missed_checks > 0; });
    auto next = missing ? std::chrono::seconds(2) : std::chrono::seconds(5);
    if (next != interval) {
      log::debug(kTarget, "Adjusting monitor interval to {}s", next.count());
      interval = next;
    }
  }
}

}  // namespace vl::audio
