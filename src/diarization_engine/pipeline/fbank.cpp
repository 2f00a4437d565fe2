#include "diarization_engine/pipeline/fbank.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "diarization_engine/dsp/fft.hpp"

namespace vl::diarization {
namespace {

constexpr std::size_t kFrame = 400;
constexpr std::size_t kShift = 160;
constexpr std::size_t kFft = 512;
constexpr double kRate = 16000.0;
constexpr double kLowHz = 20.0;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

Result<Matrix> compute_fbank(std::span<const float> samples, std::size_t bins) {
  const std::size_t frames = samples.size() < kFrame ? 0 : 1 + (samples.size() - kFrame) / kShift;
  Matrix out(frames, bins);
  if (frames == 0) return out;

  const std::size_t spectrum_bins = kFft / 2 + 1;
  std::vector<std::vector<float>> weights(bins, std::vector<float>(spectrum_bins, 0.0f));
  const double low = mel(kLowHz), high = mel(kRate / 2.0);
  const double step = (high - low) / static_cast<double>(bins + 1);
  for (std::size_t b = 0; b < bins; ++b) {
    const double left = low + step * static_cast<double>(b), centre = left + step, right = centre + step;
    for (std::size_t k = 0; k < spectrum_bins; ++k) {
      const double m = mel(static_cast<double>(k) * kRate / kFft);
      if (m > left && m < right) weights[b][k] = static_cast<float>(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
  }
  // Each band's non-zero bins, so that the projection skips the zeros.
  std::vector<std::pair<std::size_t, std::size_t>> spans(bins, {0, 0});
  for (std::size_t b = 0; b < bins; ++b) {
    std::size_t first = spectrum_bins, last = 0;
    for (std::size_t k = 0; k < spectrum_bins; ++k)
      if (weights[b][k] != 0.0f) first = std::min(first, k), last = k + 1;
    if (first < last) spans[b] = {first, last};
  }
  std::vector<float> window(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i)
    window[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kFrame - 1)), 0.85));

  auto fft = RealFft::plan(kFft);
  if (!fft) return fft.error();
  std::vector<float> frame(kFft, 0.0f);
  std::vector<std::complex<float>> spectrum(spectrum_bins);
  std::vector<float> power(spectrum_bins);
  std::vector<double> mean(bins, 0.0);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples.data() + t * kShift;
    double dc = 0.0;
    for (std::size_t i = 0; i < kFrame; ++i) dc += src[i];
    dc /= kFrame;
    float previous = static_cast<float>(src[0] - dc);
    for (std::size_t i = 0; i < kFrame; ++i) {
      const auto v = static_cast<float>(src[i] - dc);
      frame[i] = (v - 0.97f * (i == 0 ? previous : static_cast<float>(src[i - 1] - dc))) * window[i];
    }
    std::fill(frame.begin() + kFrame, frame.end(), 0.0f);
    VL_TRY(fft->transform(frame, spectrum));
    for (std::size_t k = 0; k < spectrum_bins; ++k) power[k] = std::norm(spectrum[k]);
    for (std::size_t b = 0; b < bins; ++b) {
      float energy = 0.0f;
      for (std::size_t k = spans[b].first; k < spans[b].second; ++k) energy += weights[b][k] * power[k];
      const float value = std::log(std::max(energy, FLT_EPSILON));
      out.at(t, b) = value;
      mean[b] += value;
    }
  }
  for (std::size_t b = 0; b < bins; ++b) mean[b] /= static_cast<double>(frames);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t b = 0; b < bins; ++b) out.at(t, b) -= static_cast<float>(mean[b]);
  return out;
}

}  // namespace vl::diarization
