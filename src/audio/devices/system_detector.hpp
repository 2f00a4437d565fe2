#pragma once
// System-audio monitoring: which applications start and stop playing. This platform records the
// system side by capturing an output's monitor, so the detector reports nothing; the registered
// slot only records that monitoring was started.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices/host.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

struct SystemAudioEvent {
  enum class Kind { Started, Stopped };
  Kind kind = Kind::Stopped;
  std::vector<std::string> apps;  // Started only
};
using SystemAudioCallback = std::shared_ptr<std::function<void(const SystemAudioEvent&)>>;

class SystemAudioDetector {
 public:
  // Warns that detection is unavailable here and releases the callback unused.
  void start_monitoring(SystemAudioCallback callback);
};

// The registered state: monitoring is active while it holds a detector.
struct SystemAudioDetectorState {
  std::mutex mutex;
  std::optional<SystemAudioDetector> detector;
};

// The app's slot, registered empty on first use.
std::shared_ptr<SystemAudioDetectorState> system_audio_detector_state(shell::App& app);

// Logs the event and emits "system-audio-started" (the names) or "system-audio-stopped" (null).
void on_system_audio_event(shell::App& app, const SystemAudioEvent& event);

// Names of the output devices in enumeration order; error "Failed to enumerate output devices: {}".
Result<std::vector<std::string>> list_output_device_names(AudioHost& host);

}  // namespace vl::audio
