#pragma once
// The audio device input facility: the one seam between the device code and the sound server.
// The assembly builds the PulseAudio host (PulseLibrary, which loads its module on first use) and
// registers it with the App; tests may pass a host of their own.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "support/result.hpp"

namespace vl::audio {

// One endpoint of the sound server. `id` is the server's own name for it (stable for the
// endpoint's life); `description` is what users read, empty when the server gave none.
struct HostDevice {
  std::string id;
  std::string description;
  bool can_record = false;  // a source that is not a monitor
  bool can_play = false;    // a sink: capturing it records its monitor
  std::string record_from;  // the source a capture of this endpoint opens
  StreamConfig native;      // the server's own format of the endpoint
};

// A running input stream. Dropping it stops capture and releases both callbacks (the destructor
// waits until no callback runs any more).
class HostStream {
 public:
  virtual ~HostStream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

// Called on the stream's own thread with each block, interleaved samples of the stream's format.
using DataCallback = std::function<void(std::span<const std::byte> block)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every endpoint of both directions, in the server's order (sinks, then sources).
  virtual Result<std::vector<HostDevice>> all_devices() = 0;
  virtual Result<std::vector<HostDevice>> output_devices() = 0;
  virtual Result<std::vector<HostDevice>> input_devices() = 0;
  virtual std::optional<HostDevice> default_input_device() = 0;
  virtual std::optional<HostDevice> default_output_device() = 0;
  // The name users read; fails when the endpoint has none.
  virtual Result<std::string> device_name(const HostDevice& device) = 0;
  // Fail for an endpoint of the other direction.
  virtual Result<StreamConfig> default_input_config(const HostDevice& device) = 0;
  virtual Result<StreamConfig> default_output_config(const HostDevice& device) = 0;
  // Empty for an endpoint of the other direction.
  virtual Result<std::vector<ConfigRange>> supported_input_configs(const HostDevice& device) = 0;
  virtual Result<std::vector<ConfigRange>> supported_output_configs(const HostDevice& device) = 0;
  // A corked stream on `device` (a sink is captured through its monitor); play() starts it.
  virtual Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice& device, const StreamConfig& config,
                                                                DataCallback on_data, StreamErrorCallback on_error) = 0;
};

// A PulseAudio host (PULSE_SERVER and the usual client settings apply). It keeps no connection
// between calls; safe from any thread. Defined in the sound server's code (vantiro_audio_pulse_direct
// for tests; the program reaches it through its module).
std::shared_ptr<AudioHost> make_pulse_host();

// What a caller answers when the App has no audio host.
inline constexpr const char* kNoAudioHost = "Audio devices are not available in this build";

}  // namespace vl::audio
