#pragma once
// What the sound server's module gives the program: the device host and the scan of the streams
// other programs hold (see pulse_library.hpp for how the program reaches it).
#include <memory>
#include <vector>

#include "audio/devices/host.hpp"
#include "audio/devices/meeting_apps.hpp"
#include "support/result.hpp"

namespace vl::audio {

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // The one host of this server; never null.
  virtual std::shared_ptr<AudioHost> host() = 0;
  // The processes holding running (not corked) streams: recording streams first, then playback.
  // Fails with the server's error text when it cannot be asked.
  virtual Result<std::vector<AudioSessionProcess>> audio_sessions() = 0;
};

}  // namespace vl::audio
