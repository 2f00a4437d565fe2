#pragma once
// What a recording hands to the capture streams and the pipeline: a capture target whose
// processors are the pipeline's device audio processors, and the system-audio track as a file.
#include <functional>
#include <memory>

#include "audio/capture/stream.hpp"
#include "audio/pipeline/recording_link.hpp"
#include "audio/pipeline/system_track.hpp"

namespace vl::audio {

// Each stream gets a DeviceAudioProcessor feeding `recording`; the setters store the devices
// of the streams that started (the recording state's own setters).
std::shared_ptr<CaptureTarget> make_capture_target(std::shared_ptr<RecordingLink> recording,
                                                   std::function<void(const AudioDeviceRef&)> set_microphone_device,
                                                   std::function<void(const AudioDeviceRef&)> set_system_device);

// Writes "audio_system.wav" in the meeting folder through SystemAudioWriter.
SystemTrackFactory system_audio_track_factory();

}  // namespace vl::audio
