#pragma once
// Labels one pair of 600 ms windows (microphone, system output) as "You", "Remote" or
// "Silence" from their loudness with ducking and an echo test, and mixes them into one window.
#include <span>
#include <string>
#include <vector>

namespace vl::audio {

struct LabelledFrame {
  std::vector<float> mixed;  // max(M, S) samples, each sum limited to [-1, 1]
  std::string label;         // "You", "Remote" or "Silence"
  float mic_excess = 0.0f;
  float sys_excess = 0.0f;
  float crosstalk = 0.0f;    // largest normalised cross-correlation; 0 when not computed
  float raw_mic_rms = 0.0f;  // the microphone level given for this window
  float sys_rms = 0.0f;      // root mean square of the system window
};

// Stateless. `raw_mic_rms`: the recording's latest filtered microphone level
// (RecordingLink::mic_rms_level). Windows of any (also different) lengths.
LabelledFrame label_and_mix_frame(std::span<const float> mic, std::span<const float> sys, float raw_mic_rms);
// The same into `out`, whose every field is set and whose mixed buffer is reused.
void label_and_mix_frame(std::span<const float> mic, std::span<const float> sys, float raw_mic_rms,
                         LabelledFrame& out);

}  // namespace vl::audio
