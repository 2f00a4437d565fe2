/*
 * Turns audio samples into log-mel rows: window a pre-emphasised frame, transform it, sum its
 * power under each mel filter and take the logarithm. The filterbank is built once and handed to
 * LogMelFrames, which keeps a pointer to it together with the window and scratch buffers. Frames
 * are cut straight from the signal, so a caller can ask for a range of rows or, through
 * compute_log_mel, for all of them. Failures of the transform come back as results with a common
 * prefix.
 */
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
// Keeps the logarithm finite: a band without energy yields ln(2^-24), about -16.64.
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24

// Linear below 1000 Hz and logarithmic above, the two pieces meeting at mel 15. Example: 500 Hz
// gives 7.5, and 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double hz) { return hz < 1000.0 ? hz / kLinearStep : kMelBreak + std::log(hz / 1000.0) / kLogStep; }
double mel_to_hz(double mel) { return mel < kMelBreak ? mel * kLinearStep : 1000.0 * std::exp((mel - kMelBreak) * kLogStep); }

}  // namespace

// The 400 weights sit centred in the 512-sample frame, leaving 56 zeros on either side. Dividing
// by 399 makes the curve symmetric, with zero at both ends.
std::vector<float> sortformer_analysis_window() {
  std::vector<float> window(kSortformerFftSize, 0.0f);
  const std::size_t offset = (kSortformerFftSize - kWindowLength) / 2;
  for (std::size_t i = 0; i < kWindowLength; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kWindowLength - 1));
    window[offset + i] = round_to_bf16(static_cast<float>(w));
  }
  return window;
}

// Rounds to the upper 16 bits, ties to even: the added low bit of the kept half decides a tie.
// 0x3F808000 goes down to 0x3F800000, while 0x3F818000 goes up to 0x3F820000.
float round_to_bf16(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  bits &= 0xFFFF0000u;
  return std::bit_cast<float>(bits);
}

// Neighbouring bands share edges: band j rises from hz[j] to hz[j + 1] and falls to hz[j + 2],
// hence bands + 2 points spaced evenly in mel.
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
    // Scales by the band's width in Hz, so wide high bands do not outweigh narrow low ones.
    const auto norm = static_cast<float>(2.0 / (hz[j + 2] - hz[j]));
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
      const double lower = (f - hz[j]) / lower_width;
      const double upper = (hz[j + 2] - f) / upper_width;
      // An upper slope of zero width gives 0/0 when the bin lies exactly on the edge; the rising
      // slope alone then decides.
      const double weight = std::isnan(upper) ? std::max(0.0, lower) : std::max(0.0, std::min(lower, upper));
      bank.at(j, k) = static_cast<float>(weight) * norm;
    }
  }
  return bank;
}

// Stores the filterbank's address, not a copy, so the matrix must outlive this object. The buffers
// sized here are overwritten by compute, which rules out concurrent calls on one instance.
LogMelFrames::LogMelFrames(const Matrix& filterbank, RealFft fft)
    : filterbank_(&filterbank),
      bands_(filterbank.rows),
      fft_(std::move(fft)),
      window_(sortformer_analysis_window()),
      spans_(filterbank.rows, {0, 0}),
      frame_(kSortformerFftSize),
      power_(kSortformerFftSize / 2 + 1),
      spectrum_(kSortformerFftSize / 2 + 1) {
  // Each band's non-zero span of bins, so that the product skips the zeros (adding 0 changes
  // nothing in the sum).
  const std::size_t bins = filterbank.cols;
  for (std::size_t j = 0; j < bands_; ++j) {
    // Starting values that cross leave an all-zero band with first >= last, which becomes the
    // empty span {0, 0}.
    std::size_t first = bins, last = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      if (filterbank.at(j, k) != 0.0f) {
        first = std::min(first, k);
        last = k + 1;
      }
    }
    spans_[j] = first < last ? std::pair{first, last} : std::pair{std::size_t{0}, std::size_t{0}};
  }
}

Result<LogMelFrames> LogMelFrames::create(const Matrix& filterbank) {
  const std::size_t bins = kSortformerFftSize / 2 + 1;
  // compute steps through the weights with a fixed stride of this many bins, so another width
  // would read the wrong rows.
  if (filterbank.cols != bins) return fail(fmt::format("FFT failed: filterbank has {} bins, expected {}", filterbank.cols, bins));
  auto fft = RealFft::plan(kSortformerFftSize);
  if (!fft) return fail("FFT failed: " + fft.error_text());
  return LogMelFrames(filterbank, std::move(fft).value());
}

// The signal is pre-emphasised and padded by 256 zeros on both sides, sample by sample as each
// frame needs it; each frame's power spectrum is projected onto the bands as soon as it is
// computed: the same sums in the same order as one product over the whole power matrix.
Status LogMelFrames::compute(std::span<const float> x, std::size_t first, std::size_t count, float* out) {
  // `x` must be the whole signal even when a later range is asked for, as positions count from its
  // start. `out` needs room for count x bands_ floats, written from its beginning whatever `first`
  // is.
  const std::size_t n = x.size();
  const std::size_t pad = kSortformerFftSize / 2;
  const std::size_t bins = kSortformerFftSize / 2 + 1;
  for (std::size_t r = 0; r < count; ++r) {
    // Frame positions [lo, hi) hold signal samples from - pad + lo ..; the rest is padding.
    const std::size_t from = (first + r) * kSortformerHop;
    // Example: the frame at from = 0 with 100 samples has lo = 256 and hi = 356, zeros elsewhere.
    const std::size_t lo = from < pad ? pad - from : 0;
    // The comparison comes before the subtraction because the unsigned difference would wrap for a
    // frame past the signal; such a frame gets hi = lo and stays all zero.
    const std::size_t hi = std::clamp<std::size_t>(pad + n > from ? pad + n - from : 0, lo, kSortformerFftSize);
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::size_t i = lo;
    if (i < hi && from + i == pad) {  // the signal's first sample has no predecessor
      frame_[i] = x[0] * window_[i];
      ++i;
    }
    // When samples remain, this points at index 1 or later, since the first sample was handled
    // above; src[-1] is therefore inside the signal. In a later frame it reads the sample just
    // before the frame.
    const float* src = x.data() + (from + i - pad);
    for (; i < hi; ++i, ++src) frame_[i] = (src[0] + (-0.97f * src[-1])) * window_[i];
    if (auto done = fft_.transform(frame_, spectrum_); !done) return fail("FFT failed: " + done.error_text());
    for (std::size_t k = 0; k < bins; ++k)
      power_[k] = spectrum_[k].real() * spectrum_[k].real() + spectrum_[k].imag() * spectrum_[k].imag();
    float* row = out + r * bands_;
    for (std::size_t j = 0; j < bands_; ++j) {
      float energy = 0.0f;
      const float* weights = &filterbank_->data[j * bins];
      for (std::size_t k = spans_[j].first; k < spans_[j].second; ++k) energy += weights[k] * power_[k];
      row[j] = std::log(energy + kLogGuard);
    }
  }
  return ok();
}

Result<Matrix> compute_log_mel(std::span<const float> x, const Matrix& filterbank) {
  auto frames = LogMelFrames::create(filterbank);
  if (!frames) return frames.error();
  // Sized beforehand so that compute can write the rows directly into the matrix.
  Matrix out(LogMelFrames::rows_for(x.size()), filterbank.rows);
  VL_TRY(frames->compute(x, 0, out.rows, out.data.data()));
  return out;
}

}  // namespace vl::diarization
