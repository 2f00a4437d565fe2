/*
 * Resamples one channel by sliding a windowed-sinc filter over the input, one dot product per
 * output sample. create() fills a table of filter rows for evenly spaced positions between two
 * input samples; kernel() interpolates a filter for the exact position from it and caches the
 * result. process() converts a stream: the last input samples and the running totals of inputs and
 * outputs carry over, so chunks must arrive in order. render() computes a slice of what a fresh
 * resampler would give and leaves that stream state alone, while outputs_for() tells how long such
 * a result is.
 */
#include "audio/pipeline/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <fmt/format.h>

namespace vl::audio {
namespace {

// The four terms sum to 1 at u = 0.5 and nearly cancel at both ends. Outside 0..1 the result is
// zero, which create() needs: its outermost rows place an end tap slightly beyond the window.
double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  if (u < 0.0 || u > 1.0) return 0.0;
  const double t = 2.0 * std::numbers::pi * u;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
}

// The quotient is 0/0 at the centre tap, so its limit 1 is returned there.
double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

float dot(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// The tests run from the highest ratio down, so each relies on the ones before it. 44100 to 48000
// Hz is about 1.09 and gets the 256-tap linear preset; 48000 to 16000 Hz is 1/3 and gets 512 taps,
// cubic. A ratio of exactly 1 falls through to the last line.
ResamplerPreset choose_preset(double ratio) {
  if (ratio >= 2.0)
    return {512, Interpolation::Cubic, "High-quality upsampling",
            "High-quality upsampling (sinc_len=512, Cubic interpolation)"};
  if (ratio >= 1.5)
    return {384, Interpolation::Cubic, "Moderate upsampling", "Moderate upsampling (sinc_len=384, Cubic)"};
  if (ratio > 1.0)
    return {256, Interpolation::Linear, "Small upsampling", "Small upsampling (sinc_len=256, Linear)"};
  if (ratio <= 0.5)
    return {512, Interpolation::Cubic, "Anti-aliased downsampling",
            "Anti-aliased downsampling (sinc_len=512, Cubic)"};
  return {384, Interpolation::Linear, "Moderate downsampling", "Moderate downsampling (sinc_len=384, Linear)"};
}

Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio,
                                            const ResamplerPreset& preset, std::size_t chunk_size,
                                            std::size_t channels) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return fail(fmt::format("Invalid resampling ratio {}", ratio));
  if (!(max_relative_ratio >= 1.0)) return fail(fmt::format("Invalid maximum relative ratio {}", max_relative_ratio));
  if (chunk_size == 0) return fail("Chunk size must be at least one frame");
  if (channels != 1) return fail(fmt::format("Unsupported channel count {}, expected 1", channels));
  if (preset.sinc_len < 2 || preset.sinc_len % 2 != 0) return fail("Sinc length must be even");

  SincResampler r;
  r.ratio_ = ratio;
  r.chunk_size_ = chunk_size;
  r.sinc_len_ = preset.sinc_len;
  r.oversampling_ = preset.sinc_len;
  r.interpolation_ = preset.interpolation;
  // Starts as silence, so the first outputs of a stream are filtered partly from zeros.
  r.history_.assign(r.sinc_len_, 0.0f);

  // Row k holds the kernel for a centre that lies (k - 1) / oversampling past a tap.
  const double cutoff = kResamplerCutoff * std::min(1.0, ratio);
  const std::size_t len = r.sinc_len_;
  const double half = static_cast<double>(len) / 2.0;
  // Three rows beyond the oversampling count let the cubic case read one sub-position before 0 and
  // one past 1 without a bounds check.
  const std::size_t rows = r.oversampling_ + 3;
  r.table_.resize(rows * len);
  for (std::size_t k = 0; k < rows; ++k) {
    const double frac = (static_cast<double>(k) - 1.0) / static_cast<double>(r.oversampling_);
    double sum = 0.0;
    std::vector<double> row(len);
    for (std::size_t j = 0; j < len; ++j) {
      const double x = static_cast<double>(j) - half + 1.0 - frac;
      const double w = blackman_harris((x + half) / static_cast<double>(len));
      row[j] = cutoff * sinc(cutoff * x) * w * w;
      sum += row[j];
    }
    // Dividing by the row's sum gives every sub-position unity gain at DC; otherwise the level
    // would ripple with the position.
    for (std::size_t j = 0; j < len; ++j) r.table_[k * len + j] = static_cast<float>(row[j] / sum);
  }
  return r;
}

// The returned reference may point to scratch_ once the cache is full, so use it before the next
// call.
const std::vector<float>& SincResampler::kernel(double frac) {
  constexpr double kKeySteps = 1 << 20;  // sub-positions closer than this share a kernel
  constexpr std::size_t kMaxKernels = 4096;
  const auto key = static_cast<std::uint32_t>(std::lround(frac * kKeySteps));
  if (auto it = kernels_.find(key); it != kernels_.end()) return it->second;

  const double pos = static_cast<double>(key) / kKeySteps * static_cast<double>(oversampling_);
  // A frac just below 1 can round up to the full key, making pos equal the oversampling; the clamp
  // then gives t = 1, which selects the row for exactly 1.
  const auto k = std::min(static_cast<std::size_t>(pos), oversampling_ - 1);
  const double t = pos - static_cast<double>(k);
  // Table row k + 1 is sub-position k.
  std::vector<std::pair<std::size_t, double>> weights;
  if (interpolation_ == Interpolation::Linear) {
    weights = {{k + 1, 1.0 - t}, {k + 2, t}};
  } else {
    // Lagrange cubic through the sub-positions k - 1 .. k + 2.
    weights = {{k, -t * (t - 1.0) * (t - 2.0) / 6.0},
               {k + 1, (t + 1.0) * (t - 1.0) * (t - 2.0) / 2.0},
               {k + 2, -(t + 1.0) * t * (t - 2.0) / 2.0},
               {k + 3, (t + 1.0) * t * (t - 1.0) / 6.0}};
  }
  std::vector<float> kernel(sinc_len_, 0.0f);
  for (const auto& [row, w] : weights)
    for (std::size_t j = 0; j < sinc_len_; ++j)
      kernel[j] += static_cast<float>(w * static_cast<double>(table_[row * sinc_len_ + j]));
  if (kernels_.size() < kMaxKernels) return kernels_.emplace(key, std::move(kernel)).first->second;
  scratch_ = std::move(kernel);
  return scratch_;
}

// With ratio 1/3 and chunks of 1000 samples, successive calls return 334, 333 and 333 outputs.
Result<std::vector<float>> SincResampler::process(std::span<const float> chunk) {
  if (chunk.size() != chunk_size_)
    return fail(fmt::format("Wrong number of frames {} in input, expected {}", chunk.size(), chunk_size_));
  const std::size_t len = sinc_len_;
  work_.assign(history_.begin(), history_.end());
  work_.insert(work_.end(), chunk.begin(), chunk.end());

  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_size_) * ratio_)) + 2);
  const double n = static_cast<double>(chunk_size_);
  for (;;) {
    // Position of the next output in this chunk's input; its filter centre lags by len / 2.
    const double pos = static_cast<double>(outputs_) / ratio_ - static_cast<double>(consumed_);
    // Stopping here keeps the last window inside work_: a position below n ends at most on the
    // chunk's final sample.
    if (pos >= n) break;
    const double centre = pos + static_cast<double>(len) / 2.0;
    const double base = std::floor(centre);
    const auto first = static_cast<std::size_t>(base) + 1 - len / 2;
    out.push_back(dot(&work_[first], kernel(centre - base).data(), len));
    ++outputs_;
  }
  // Positions are derived from these totals, not from a repeatedly added step, so rounding errors
  // don't build up over a long stream.
  consumed_ += chunk_size_;
  history_.assign(work_.end() - static_cast<std::ptrdiff_t>(len), work_.end());
  return out;
}

std::size_t SincResampler::outputs_for(double ratio, std::size_t input) {
  // The first output whose position lies at or past the end, as process() decides it.
  const double n = static_cast<double>(input);
  // The product is only an estimate; the loops settle it with the same division process() uses.
  // For 1000 inputs at ratio 1/3 it starts at 333, and since 333 / ratio = 999 is still inside,
  // the result is 334.
  auto past = static_cast<std::size_t>(std::max(0.0, std::floor(n * ratio)));
  while (past > 0 && static_cast<double>(past - 1) / ratio >= n) --past;
  while (static_cast<double>(past) / ratio < n) ++past;
  return past;
}

void SincResampler::render(std::span<const float> chunk, std::size_t first, std::span<float> out) {
  const std::size_t len = sinc_len_;
  // Windows that reach into the silent history before the chunk are built here.
  std::vector<float> edge(len);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double pos = static_cast<double>(first + i) / ratio_;
    const double centre = pos + static_cast<double>(len) / 2.0;
    const double base = std::floor(centre);
    // Index into history + chunk; the history is len zeros.
    const auto at = static_cast<std::size_t>(base) + 1 - len / 2;
    const float* window;
    if (at >= len) {
      window = chunk.data() + (at - len);
    } else {
      // With 512 taps and position 0, at is 1: the window is 511 zeros followed by the chunk's
      // first sample.
      const std::size_t zeros = len - at;
      std::fill(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(zeros), 0.0f);
      const std::size_t have = std::min(len - zeros, chunk.size());
      std::copy_n(chunk.begin(), have, edge.begin() + static_cast<std::ptrdiff_t>(zeros));
      std::fill(edge.begin() + static_cast<std::ptrdiff_t>(zeros + have), edge.end(), 0.0f);
      window = edge.data();
    }
    out[i] = dot(window, kernel(centre - base).data(), len);
  }
}

}  // namespace vl::audio
