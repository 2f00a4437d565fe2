/*
 * Computes log mel features in two stages: the constructor prepares the band weights and the
 * window once, and compute() applies them to each frame of an utterance. The FFT plan is made
 * before construction because planning can fail and a constructor cannot return that error. The
 * band means are subtracted in a second pass, as they are known only after the last frame.
 */
#include "diarization_engine/pipeline/fbank.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>

namespace vl::diarization {
namespace {

constexpr std::size_t kFrame = 400;
constexpr std::size_t kShift = 160;
constexpr std::size_t kFft = 512;
// The transform of 512 real samples has 257 distinct bins, 0 to 256.
constexpr std::size_t kSpectrumBins = kFft / 2 + 1;
constexpr double kRate = 16000.0;
constexpr double kLowHz = 20.0;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

Fbank::Fbank(std::size_t bins, RealFft fft)
    : bins_(bins), fft_(std::move(fft)), window_(kFrame), weights_(bins, std::vector<float>(kSpectrumBins, 0.0f)), spans_(bins, {0, 0}) {
  const double low = mel(kLowHz), high = mel(kRate / 2.0);
  // The bands share bins + 2 edges spaced evenly in mel, so the centre of one band is the left
  // edge of the next.
  const double step = (high - low) / static_cast<double>(bins + 1);
  for (std::size_t b = 0; b < bins; ++b) {
    const double left = low + step * static_cast<double>(b), centre = left + step, right = centre + step;
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
      const double m = mel(static_cast<double>(k) * kRate / kFft);
      // The slopes are linear in mel, not in Hz, and reach 1 at the centre.
      if (m > left && m < right) weights_[b][k] = static_cast<float>(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
    // The span is half-open. A band too narrow to hold a bin keeps {0, 0}, sums to zero energy and
    // gets the log floor.
    std::size_t first = kSpectrumBins, last = 0;
    for (std::size_t k = 0; k < kSpectrumBins; ++k)
      if (weights_[b][k] != 0.0f) first = std::min(first, k), last = k + 1;
    if (first < last) spans_[b] = {first, last};
  }
  for (std::size_t i = 0; i < kFrame; ++i)
    window_[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kFrame - 1)), 0.85));
}

Result<Fbank> Fbank::create(std::size_t bins) {
  auto fft = RealFft::plan(kFft);
  if (!fft) return fft.error();
  return Fbank(bins, std::move(fft).value());
}

Result<Matrix> Fbank::compute(std::span<const float> samples) {
  // 16000 samples give 1 + 15600 / 160 = 98 frames; the rest at the end is left out.
  const std::size_t frames = samples.size() < kFrame ? 0 : 1 + (samples.size() - kFrame) / kShift;
  Matrix out(frames, bins_);
  if (frames == 0) return out;
  // Only the first 400 entries are written per frame; the other 112 are zero padding up to the FFT
  // length.
  std::vector<float> frame(kFft, 0.0f);
  std::vector<std::complex<float>> spectrum(kSpectrumBins);
  std::vector<float> power(kSpectrumBins);
  std::vector<double> mean(bins_, 0.0);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples.data() + t * kShift;
    double dc = 0.0;
    for (std::size_t i = 0; i < kFrame; ++i) dc += src[i];
    dc /= kFrame;
    // The first sample serves as its own predecessor, as there is none before it in the frame.
    float previous = static_cast<float>(src[0] - dc);
    for (std::size_t i = 0; i < kFrame; ++i) {
      const auto v = static_cast<float>(src[i] - dc);
      frame[i] = (v - 0.97f * previous) * window_[i];
      previous = v;
    }
    VL_TRY(fft_.transform(frame, spectrum));
    for (std::size_t k = 0; k < kSpectrumBins; ++k) power[k] = std::norm(spectrum[k]);
    for (std::size_t b = 0; b < bins_; ++b) {
      float energy = 0.0f;
      const std::vector<float>& weights = weights_[b];
      for (std::size_t k = spans_[b].first; k < spans_[b].second; ++k) energy += weights[k] * power[k];
      // The floor keeps the log of silence finite, at about -15.94.
      const float value = std::log(std::max(energy, FLT_EPSILON));
      out.at(t, b) = value;
      mean[b] += value;
    }
  }
  for (std::size_t b = 0; b < bins_; ++b) mean[b] /= static_cast<double>(frames);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t b = 0; b < bins_; ++b) out.at(t, b) -= static_cast<float>(mean[b]);
  return out;
}

Result<Matrix> compute_fbank(std::span<const float> samples, std::size_t bins) {
  auto fbank = Fbank::create(bins);
  if (!fbank) return fbank.error();
  return fbank->compute(samples);
}

}  // namespace vl::diarization
