/*
 * Removes low frequencies and evens out loudness one sample at a time, keeping state between calls
 * so that a stream may be cut into blocks anywhere. In the normaliser a sample takes two paths:
 * into a group for the loudness meter, which sets the gain, and through a ring that delays it
 * together with its own limiter gain.
 */
#include "audio/pipeline/audio_processing.hpp"

#include <ebur128.h>

#include <cmath>
#include <numbers>

#include "support/log.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::audio_processing";
constexpr std::size_t kMeterGroup = 512;
}  // namespace

HighPassFilter::HighPassFilter(float sample_rate, float cutoff_hz) : sample_rate_(sample_rate), cutoff_hz_(cutoff_hz) {
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz_);
  const float dt = 1.0f / sample_rate_;
  // For 80 Hz at 48000 Hz, rc is about 0.001989 and dt about 0.0000208, so alpha is about 0.9896;
  // a constant input then decays by that factor per sample.
  alpha_ = rc / (rc + dt);
  log::info(kTarget, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz_, sample_rate_);
}

std::vector<float> HighPassFilter::process(std::span<const float> block) {
  std::vector<float> out;
  out.reserve(block.size());
  for (float x : block) {
    const float y = alpha_ * (prev_output_ + x - prev_input_);
    prev_input_ = x;
    prev_output_ = y;
    out.push_back(y);
  }
  return out;
}

// Owns the libebur128 state. The type is complete only from here on, so the moves and the
// destructor that need it are defaulted below rather than in the header.
struct LoudnessNormalizer::Meter {
  ebur128_state* state = nullptr;
  ~Meter() {
    if (state) ebur128_destroy(&state);
  }
};

LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer::~LoudnessNormalizer() = default;

Result<LoudnessNormalizer> LoudnessNormalizer::create(unsigned channels, unsigned sample_rate) {
  auto meter = std::make_unique<Meter>();
  meter->state = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!meter->state)
    return fail(fmt::format("Failed to create EBU R128 normalizer: cannot create a meter for {} channel(s) at {} Hz",
                            channels, sample_rate));
  LoudnessNormalizer n;
  n.meter_ = std::move(meter);
  // Ten milliseconds of samples, 480 at 48000 Hz; the minimum of 1 keeps the modulo in process
  // valid for rates below 100 Hz.
  n.window_ = std::max<std::size_t>(sample_rate / 100, 1);
  n.delay_.assign(n.window_, 0.0f);
  n.gains_.assign(n.window_, 1.0f);
  n.pending_.reserve(kMeterGroup);
  return n;
}

std::vector<float> LoudnessNormalizer::process(std::span<const float> block) {
  std::vector<float> out;
  out.reserve(block.size());
  for (float x : block) {
    pending_.push_back(x);
    if (pending_.size() == kMeterGroup) {
      const int rc = ebur128_add_frames_float(meter_->state, pending_.data(), pending_.size());
      pending_.clear();
      if (rc == EBUR128_SUCCESS) {
        double loudness = 0.0;
        // Silence measures as minus infinity, and the previous gain then stays in force.
        if (ebur128_loudness_global(meter_->state, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness) &&
            loudness < 0.0) {
          // A loudness of -33 LUFS is 10 dB under the target and gives a gain of about 3.16.
          const auto db = static_cast<float>(kLoudnessTargetLufs - loudness);
          gain_ = std::pow(10.0f, db / 20.0f);
        }
      } else {
        log::warn(kTarget, "Failed to add frames to EBU R128: error code {}", rc);
      }
    }
    const float y = x * gain_;
    delay_[position_] = y;
    gains_[position_] = std::abs(y) > ceiling_ ? ceiling_ / std::abs(y) : 1.0f;
    position_ = (position_ + 1) % window_;
    // After the step position_ points at the oldest entry, so the first window_ - 1 outputs are
    // the initial zeros. A stored 1.5 carries a gain of about 0.594 and leaves at the ceiling.
    out.push_back(delay_[position_] * gains_[position_]);
  }
  return out;
}

}  // namespace vl::audio
