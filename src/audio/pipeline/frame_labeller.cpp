#include "audio/pipeline/frame_labeller.hpp"

#include <algorithm>
#include <cmath>

#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/device_processor.hpp"

namespace vl::audio {
namespace {
constexpr float kDucking = 0.18f;
constexpr float kMicGate = 0.006f;
constexpr float kSystemActive = 0.008f;
constexpr float kMicSpeech = 0.012f;
constexpr float kSystemDominance = 1.2f;
constexpr std::size_t kMinCorrelationLength = 961;
constexpr std::size_t kLagStep = 16;
constexpr std::size_t kMaxLag = 480;
constexpr float kDenominatorFloor = 1e-9f;
constexpr float kEchoThreshold = 0.45f;


float non_negative(float v) { return std::isnan(v) ? 0.0f : std::max(v, 0.0f); }

// The microphone is the delayed side: lag L compares mic[i + L] with sys[i].
float max_correlation(std::span<const float> m, std::span<const float> s) {
  const std::size_t n = std::min(m.size(), s.size());
  float best = 0.0f;
  if (n < kMinCorrelationLength) return best;
  for (std::size_t lag = 0; lag <= kMaxLag; lag += kLagStep) {
    // Eight running sums per product, so that the compiler can keep them in vector lanes.
    constexpr std::size_t kLanes = 8;
    float pl[kLanes] = {}, al[kLanes] = {}, bl[kLanes] = {};
    const std::size_t count = lag < n ? n - lag : 0;
    const std::size_t whole = count / kLanes * kLanes;
    const float* mp = m.data() + lag;
    const float* sp = s.data();
    for (std::size_t i = 0; i < whole; i += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        const float mv = mp[i + k], sv = sp[i + k];
        pl[k] += mv * sv;
        al[k] += mv * mv;
        bl[k] += sv * sv;
      }
    }
    float p = 0.0f, a = 0.0f, b = 0.0f;
    for (std::size_t k = 0; k < kLanes; ++k) {
      p += pl[k];
      a += al[k];
      b += bl[k];
    }
    for (std::size_t i = whole; i < count; ++i) {
      const float mv = mp[i], sv = sp[i];
      p += mv * sv;
      a += mv * mv;
      b += sv * sv;
    }
    const float d = std::sqrt(a * b);
    if (d > kDenominatorFloor) {
      const float c = std::abs(p / d);
      if (c > best) best = c;  // a NaN never compares greater
    }
  }
  return best;
}
}  // namespace

LabelledFrame label_and_mix_frame(std::span<const float> mic, std::span<const float> sys, float raw_mic_rms) {
  LabelledFrame f;
  const float mic_rms = root_mean_square(mic);
  const float sys_rms = root_mean_square(sys);
  f.mic_excess = non_negative(mic_rms - kDucking * sys_rms);
  f.sys_excess = non_negative(sys_rms - kDucking * mic_rms);
  f.raw_mic_rms = raw_mic_rms;

  if (f.raw_mic_rms > kMicGate) {
    if (f.sys_excess > kSystemActive) {
      f.crosstalk = max_correlation(mic, sys);
      if (f.crosstalk > kEchoThreshold)
        f.label = "Remote";
      else if (f.mic_excess > kMicSpeech && !(f.sys_excess > kSystemDominance * f.mic_excess))
        f.label = "You";
      else
        f.label = "Remote";
    } else {
      f.label = f.mic_excess > kMicSpeech ? "You" : "Silence";
    }
  } else if (f.sys_excess > kSystemActive) {
    f.crosstalk = max_correlation(mic, sys);
    f.label = "Remote";
  } else {
    f.label = "Silence";
  }

  const std::size_t len = std::max(mic.size(), sys.size());
  f.mixed.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    float v = (i < mic.size() ? mic[i] : 0.0f) + (i < sys.size() ? sys[i] : 0.0f);
    if (std::abs(v) > 1.0f) v = v / std::abs(v);
    f.mixed[i] = v;
  }
  return f;
}

}  // namespace vl::audio
