// The one symbol the sound server's module exports (see audio/devices/pulse_library.hpp).
#include "audio_pulse/pulse_module.hpp"

extern "C" __attribute__((visibility("default"))) vl::audio::SoundServer* vl_create_sound_server() {
  return vl::audio::make_pulse_server().release();
}
