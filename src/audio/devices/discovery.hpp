#pragma once
// Finding and naming the audio endpoints. Keeps no state: every call asks the host afresh, and
// blocks its caller while the sound server answers. Safe from any thread.
#include <string_view>
#include <vector>

#include "audio/devices/audio_device.hpp"
#include "audio/devices/host.hpp"
#include "support/result.hpp"

namespace vl::audio {

// Outputs first, then inputs, each in the server's order; names are not made unique. Never
// fails: enumeration failures are logged and the list may be empty.
std::vector<AudioDevice> list_platform_audio_devices(AudioHost& host);

// The platform list plus every other endpoint (listed as Output) whose name is not listed yet.
Result<std::vector<AudioDevice>> list_audio_devices(AudioHost& host);

// "Name (input)" / "Name(output)" (suffix in any letter case) into a device. Errors:
// "Device name cannot be empty", "Device type (input/output) not specified in the name".
Result<AudioDevice> parse_audio_device_name(std::string_view text);

// Errors: "No default input device found" / "No default output device found".
Result<AudioDevice> default_input_device(AudioHost& host);
Result<AudioDevice> default_output_device(AudioHost& host);

struct PlatformDevice {
  HostDevice device;
  StreamConfig config;
};

// The endpoint and configuration a capture of `device` opens: an Input is a recording device, an
// Output is captured as loopback of what it plays. Errors carry the texts the user reads.
Result<PlatformDevice> find_platform_device(const AudioDevice& device, AudioHost& host);

// Opens the default microphone for half a second. True when that worked; never fails.
bool trigger_audio_permission(AudioHost& host);

}  // namespace vl::audio
