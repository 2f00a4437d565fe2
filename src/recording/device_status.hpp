#pragma once
// The devices of the running recording (its monitor's events, the reconnection status, a manual
// reconnection) and the description of the default output device, as the interface reads them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/devices/host.hpp"

namespace vl::audio {

struct AudioOutputInfo {
  std::string device_name;
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;
  std::string device_type;  // "Speaker", "Headphones" or "Unknown"
  nlohmann::ordered_json to_json() const;
};

// Classifies an output by words in its name, in any letter case.
AudioOutputInfo classify_audio_output(std::string name, std::optional<std::uint32_t> sample_rate);
// "No default output device found" when the host has none.
Result<AudioOutputInfo> active_audio_output(AudioHost& host);

class RecordingService;

// The answers, built from the service's running recording.
nlohmann::ordered_json poll_device_event_answer(RecordingService& service);
nlohmann::ordered_json reconnection_status_answer(RecordingService& service);
// `type` is "Microphone" or "SystemAudio", exactly.
Result<bool> attempt_device_reconnect(std::shared_ptr<RecordingService> service, std::string name,
                                      std::string_view type);

}  // namespace vl::audio
