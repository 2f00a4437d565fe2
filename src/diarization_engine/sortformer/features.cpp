#include "diarization_engine/sortformer/features.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "diarization_engine/dsp/fft.hpp"

namespace vl::diarization {
namespace {

constexpr double kMelBreak = 14.999999999999998;  // mel of 1000 Hz
constexpr double kLinearStep = 66.66666666666667;  // Hz per mel below 1000 Hz
constexpr double kLogStep = 0.06875177742094912;   // ln(6.4) / 27
constexpr std::size_t kWindowLength = 400;
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24

double hz_to_mel(double hz) { return hz < 1000.0 ? hz / kLinearStep : kMelBreak + std::log(hz / 1000.0) / kLogStep; }
double mel_to_hz(double mel) { return mel < kMelBreak ? mel * kLinearStep : 1000.0 * std::exp((mel - kMelBreak) * kLogStep); }

}  // namespace

std::vector<float> sortformer_analysis_window() {
  std::vector<float> window(kSortformerFftSize, 0.0f);
  const std::size_t offset = (kSortformerFftSize - kWindowLength) / 2;
  for (std::size_t i = 0; i < kWindowLength; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kWindowLength - 1));
    window[offset + i] = round_to_bf16(static_cast<float>(w));
  }
  return window;
}

float round_to_bf16(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  bits &= 0xFFFF0000u;
  return std::bit_cast<float>(bits);
}

Matrix slaney_mel_filterbank(std::size_t n_fft, std::size_t bands, double sample_rate) {
  const std::size_t bins = n_fft / 2 + 1;
  Matrix bank(bands, bins);
  const double mel_max = hz_to_mel(sample_rate / 2.0);
  std::vector<double> hz(bands + 2);
  for (std::size_t i = 0; i < bands + 2; ++i)
    hz[i] = mel_to_hz(mel_max * static_cast<double>(i) / static_cast<double>(bands + 1));
  for (std::size_t j = 0; j < bands; ++j) {
    const double lower_width = hz[j + 1] - hz[j];
    const double upper_width = hz[j + 2] - hz[j + 1];
    const auto norm = static_cast<float>(2.0 / (hz[j + 2] - hz[j]));
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
      const double lower = (f - hz[j]) / lower_width;
      const double upper = (hz[j + 2] - f) / upper_width;
      const double weight = std::isnan(upper) ? std::max(0.0, lower) : std::max(0.0, std::min(lower, upper));
      bank.at(j, k) = static_cast<float>(weight) * norm;
    }
  }
  return bank;
}

// Each frame's power spectrum is projected onto the bands as soon as it is computed: the same
// sums in the same order as one product over the whole power matrix, without holding that matrix
// (about 370 MB for an hour).
Result<Matrix> compute_log_mel(std::span<const float> x, const Matrix& filterbank) {
  const std::size_t n = x.size();
  const std::size_t frames = n / kSortformerHop + 1;
  const std::size_t bins = kSortformerFftSize / 2 + 1;
  const std::size_t bands = filterbank.rows;
  if (filterbank.cols != bins) return fail(fmt::format("FFT failed: filterbank has {} bins, expected {}", filterbank.cols, bins));

  // Pre-emphasised and padded by 256 zeros on both sides.
  const std::size_t pad = kSortformerFftSize / 2;
  std::vector<float> y(n + 2 * pad, 0.0f);
  for (std::size_t i = 0; i < n; ++i) y[pad + i] = i == 0 ? x[0] : x[i] + (-0.97f * x[i - 1]);

  // Each band's non-zero span of bins, so that the product skips the zeros (adding 0 changes
  // nothing in the sum).
  std::vector<std::pair<std::size_t, std::size_t>> spans(bands, {0, 0});
  for (std::size_t j = 0; j < bands; ++j) {
    std::size_t first = bins, last = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      if (filterbank.at(j, k) != 0.0f) {
        first = std::min(first, k);
        last = k + 1;
      }
    }
    spans[j] = first < last ? std::pair{first, last} : std::pair{std::size_t{0}, std::size_t{0}};
  }

  auto fft = RealFft::plan(kSortformerFftSize);
  if (!fft) return fail("FFT failed: " + fft.error_text());
  const std::vector<float> window = sortformer_analysis_window();
  std::vector<float> frame(kSortformerFftSize);
  std::vector<std::complex<float>> spectrum(bins);
  std::vector<float> power(bins);
  Matrix out(frames, bands);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = y.data() + t * kSortformerHop;
    for (std::size_t i = 0; i < kSortformerFftSize; ++i) frame[i] = src[i] * window[i];
    if (auto done = fft->transform(frame, spectrum); !done) return fail("FFT failed: " + done.error_text());
    for (std::size_t k = 0; k < bins; ++k) power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
    float* row = out.row(t).data();
    for (std::size_t j = 0; j < bands; ++j) {
      float energy = 0.0f;
      const float* weights = &filterbank.data[j * bins];
      for (std::size_t k = spans[j].first; k < spans[j].second; ++k) energy += weights[k] * power[k];
      row[j] = std::log(energy + kLogGuard);
    }
  }
  return out;
}

}  // namespace vl::diarization
