#pragma once
// The microphone's enhancement chain: a first-order 80 Hz high-pass filter and an EBU R128
// loudness normaliser (target -23 LUFS) with a -1 dBFS look-ahead peak limiter.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

class HighPassFilter {
 public:
  HighPassFilter(float sample_rate, float cutoff_hz);
  // Filters a block; the state carries over to the next block.
  std::vector<float> process(std::span<const float> block);
  float alpha() const { return alpha_; }

 private:
  float sample_rate_;
  float cutoff_hz_;
  float alpha_;
  float prev_input_ = 0.0f;
  float prev_output_ = 0.0f;
};

inline constexpr double kLoudnessTargetLufs = -23.0;
inline constexpr float kLimiterCeiling = 0.8912509f;  // -1 dBFS

class LoudnessNormalizer {
 public:
  // Fails with "Failed to create EBU R128 normalizer: {}" when the meter cannot be created.
  static Result<LoudnessNormalizer> create(unsigned channels, unsigned sample_rate);

  LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
  LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
  ~LoudnessNormalizer();

  // Same length out as in: each output is the input of window - 1 samples earlier, times the
  // gain of its time, limited to the ceiling. The gain follows the integrated loudness measured
  // in groups of 512 samples.
  std::vector<float> process(std::span<const float> block);
  float gain() const { return gain_; }

 private:
  struct Meter;
  LoudnessNormalizer() = default;

  std::unique_ptr<Meter> meter_;
  std::vector<float> delay_;
  std::vector<float> gains_;
  std::size_t window_ = 1;
  std::size_t position_ = 0;
  std::vector<float> pending_;
  float gain_ = 1.0f;
  float ceiling_ = kLimiterCeiling;
};

}  // namespace vl::audio
