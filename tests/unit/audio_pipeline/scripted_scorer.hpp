#pragma once
// A stand-in for the voice-activity model that calls a window speech when it is loud: lets tests
// place speech and pauses to the sample.
#include <cmath>
#include <memory>

#include "audio/pipeline/speech_detector.hpp"
#include "audio/pipeline/vad.hpp"

namespace vl::audio::test {

class LoudnessScorer : public SpeechScorer {
 public:
  Result<float> score(std::span<const float> window) override {
    if (fail_next) {
      fail_next = false;
      return fail("scorer broke");
    }
    float sum = 0.0f;
    for (float v : window) sum += v * v;
    return std::sqrt(sum / static_cast<float>(window.size())) > 0.01f ? 0.9f : 0.05f;
  }
  bool fail_next = false;
};

inline VadProcessor loudness_vad(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                 LoudnessScorer** handle = nullptr) {
  auto scorer = std::make_unique<LoudnessScorer>();
  if (handle) *handle = scorer.get();
  return VadProcessor::with_scorer(input_rate, redemption_ms, std::move(scorer));
}

// `seconds` of a 0.3-amplitude 300 Hz tone at `rate`: "speech" for the loudness scorer.
inline std::vector<float> loud(double seconds, double rate = 16000.0) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(6.283185307 * 300.0 * i / rate));
  return x;
}
inline std::vector<float> quiet(double seconds, double rate = 16000.0) {
  return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f);
}
inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vl::audio::test
