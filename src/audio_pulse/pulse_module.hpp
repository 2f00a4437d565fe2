#pragma once
// The PulseAudio side of the device code. The program reaches it only through the module
// (audio/devices/pulse_library.hpp); tests of the devices themselves link it directly.
#include <memory>
#include <vector>

#include "audio/devices/sound_server.hpp"

namespace vl::audio {

std::unique_ptr<SoundServer> make_pulse_server();
// As SoundServer::audio_sessions(), on a connection of its own.
Result<std::vector<AudioSessionProcess>> scan_pulse_sessions();

}  // namespace vl::audio
