/*
 * Answers the interface's questions about audio devices: what the default output is, what happened
 * to the devices of the running recording, and whether a lost one can be brought back. Apart from
 * the output description, each answer goes through the service's manager slot, which has to be
 * locked first and yields nothing when no recording runs. The two status answers then return null
 * or default values, while a reconnection returns an error.
 */
#include "recording/device_status.hpp"

#include <nlohmann/json.hpp>

#include <future>

#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "support/debug_quoted.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::recording_commands";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string debug_form(const DeviceEvent& event) {
  // A list change concerns no single device, so its name and type are left out.
  if (event.kind == DeviceEvent::Kind::DeviceListChanged) return "DeviceListChanged";
  return fmt::format("{} {{ device_name: {}, device_type: {} }}", device_event_kind_name(event.kind),
                     debug_quoted(event.device_name), monitored_type_name(event.device_type));
}

}  // namespace

nlohmann::ordered_json AudioOutputInfo::to_json() const {
  nlohmann::ordered_json j;
  j["device_name"] = device_name;
  j["is_bluetooth"] = is_bluetooth;
  // The key is written even without a rate, as null, so readers find the same keys each time.
  j["sample_rate"] = sample_rate ? nlohmann::ordered_json(*sample_rate) : nlohmann::ordered_json(nullptr);
  j["device_type"] = device_type;
  return j;
}

// The two properties are judged independently: "BT Speaker" contains "bt " and "speaker", giving
// Bluetooth and "Speaker"; "Wireless Headphones" gives Bluetooth and "Headphones". The name is
// returned with its own letter case.
AudioOutputInfo classify_audio_output(std::string name, std::optional<std::uint32_t> sample_rate) {
  const std::string lower = text::ascii_lower(name);
  AudioOutputInfo info;
  info.is_bluetooth = contains(lower, "bluetooth") || contains(lower, "wireless") || contains(lower, "bt ") ||
                      contains(lower, "airpods") || contains(lower, "wh-") || contains(lower, "headset");
  // The first match wins, so a name with both "speaker" and "headphone" is a "Speaker".
  if (contains(lower, "speaker")) info.device_type = "Speaker";
  else if (contains(lower, "headphone") || contains(lower, "headset")) info.device_type = "Headphones";
  else info.device_type = "Unknown";
  info.device_name = std::move(name);
  info.sample_rate = sample_rate;
  return info;
}

Result<AudioOutputInfo> active_audio_output(AudioHost& host) {
  auto device = host.default_output_device();
  if (!device) return fail("No default output device found");
  auto name = host.device_name(*device);
  // Only a missing device is an error. Without a name the device is called "Unknown", and without
  // a configuration the rate stays empty.
  std::optional<std::uint32_t> rate;
  if (auto config = host.default_output_config(*device)) rate = config->sample_rate;
  return classify_audio_output(name ? *name : std::string("Unknown"), rate);
}

nlohmann::ordered_json poll_device_event_answer(RecordingService& service) {
  auto held = service.manager.lock();
  // Null stands both for no running recording and for no event; the caller cannot tell them apart.
  if (!held) return nullptr;
  auto event = held->try_next_device_event();
  if (!event) return nullptr;
  log::info(kTarget, "📱 Device event polled: {}", debug_form(*event));
  return *event;
}

nlohmann::ordered_json reconnection_status_answer(RecordingService& service) {
  nlohmann::ordered_json status;
  // Defaults go in first, so the early return below has the same keys as a full answer.
  status["is_reconnecting"] = false;
  status["disconnected_device"] = nullptr;
  auto held = service.manager.lock();
  if (!held) return status;
  const auto& state = held->state();
  if (auto lost = state->get_disconnected_device(); lost && lost->device) {
    // Any text other than "SystemAudio" is taken as the microphone.
    const auto type = lost->device_type == "SystemAudio" ? MonitoredDeviceType::SystemAudio : MonitoredDeviceType::Microphone;
    status["disconnected_device"] = DisconnectedDeviceInfo{lost->device->name, type};
  }
  status["is_reconnecting"] = state->is_reconnecting();
  return status;
}

Result<bool> attempt_device_reconnect(std::shared_ptr<RecordingService> service, std::string name,
                                      std::string_view type_text) {
  MonitoredDeviceType type;
  if (type_text == "Microphone") type = MonitoredDeviceType::Microphone;
  else if (type_text == "SystemAudio") type = MonitoredDeviceType::SystemAudio;
  else return fail(fmt::format("Invalid device type: {}", type_text));

  // Answers early without starting a job. The lock taken for this test is released at the end of
  // the condition, so the job can take it.
  if (!service->manager.lock()) return fail("Recording not active");

  // Rebuilding a stream blocks on the sound server; it runs on a thread of the service (which joins
  // it at shutdown), and the slot stays locked for the whole rebuild.
  auto job = std::make_shared<std::promise<Result<bool>>>();
  auto done = job->get_future();
  const bool queued =
      service->run_in_background([job, &recording = *service, name = std::move(name), type](std::stop_token) {
        // Asked again, because the recording may have ended between the first test and the start
        // of the job.
        auto held = recording.manager.lock();
        if (!held) {
          job->set_value(fail("Recording not active"));
          return;
        }
        job->set_value(held->reconnect_device(name, type));
      });
  // A job that was refused will never set the promise, so this returns before waiting on it.
  if (!queued) return fail("Task join error: the recording service has shut down");
  Result<bool> outcome = fail("Task join error: the reconnection did not finish");
  try {
    // Blocks the calling thread until the job has set its answer.
    outcome = done.get();
  } catch (const std::future_error& e) {
    return fail(fmt::format("Task join error: {}", e.what()));
  }
  if (!outcome) {
    log::error(kTarget, "Manual reconnection error: {}", outcome.error_text());
    return outcome;
  }
  // False is no error: the attempt ran, but the device did not come back.
  if (*outcome) log::info(kTarget, "✅ Manual reconnection successful");
  else log::warn(kTarget, "❌ Manual reconnection failed - device not available");
  return outcome;
}

}  // namespace vl::audio
