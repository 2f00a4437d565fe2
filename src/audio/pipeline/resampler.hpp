#pragma once
// Windowed-sinc resampling with a fixed input chunk size: the one-shot conversions and the
// persistent per-device resampler use the same presets, chosen from the conversion ratio.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

enum class Interpolation { Linear, Cubic };

struct ResamplerPreset {
  std::size_t sinc_len = 0;  // taps per output sample; also the table's oversampling factor
  Interpolation interpolation = Interpolation::Linear;
  std::string_view name;      // e.g. "High-quality upsampling"
  std::string_view strategy;  // e.g. "High-quality upsampling (sinc_len=512, Cubic interpolation)"
};

// The preset for ratio = target rate / source rate.
ResamplerPreset choose_preset(double ratio);

inline constexpr double kResamplerCutoff = 0.95;       // relative to the lower Nyquist frequency
inline constexpr double kResamplerMaxRelativeRatio = 2.0;

// Converts one channel in chunks of exactly `chunk_size` input samples, keeping its filter state
// from chunk to chunk. The output carries the filter delay (half the sinc length, in input
// samples); nothing compensates or flushes it. Not safe from several threads at once.
class SincResampler {
 public:
  // Fails on a ratio that is not positive and finite, a zero chunk size, a channel count other
  // than one, or a maximum relative ratio below one.
  static Result<SincResampler> create(double ratio, double max_relative_ratio, const ResamplerPreset& preset,
                                      std::size_t chunk_size, std::size_t channels);

  // One chunk in, the converted samples out (about chunk_size × ratio of them; the count varies
  // by one from chunk to chunk). Fails when the chunk is not chunk_size samples long.
  Result<std::vector<float>> process(std::span<const float> chunk);

  // How many outputs a fresh resampler of `ratio` gives for one chunk of `input` samples.
  static std::size_t outputs_for(double ratio, std::size_t input);
  // Outputs [first, first + out.size()) of a fresh resampler given `chunk` as its one chunk, the
  // same values process() gives, written to `out` without copying the chunk. Reads and changes no
  // stream state, only the kernel cache: slices of one chunk can be made on several threads with
  // one resampler each. `first + out.size()` must not exceed outputs_for(ratio(), chunk.size()).
  void render(std::span<const float> chunk, std::size_t first, std::span<float> out);

  double ratio() const { return ratio_; }
  std::size_t chunk_size() const { return chunk_size_; }

 private:
  SincResampler() = default;
  // The kernel for a centre `frac` past a tap, interpolated between table rows. Kept per
  // sub-position: a fixed ratio revisits the same few positions, so one dot product per output
  // is enough.
  const std::vector<float>& kernel(double frac);

  double ratio_ = 1.0;
  std::size_t chunk_size_ = 0;
  std::size_t sinc_len_ = 0;
  std::size_t oversampling_ = 0;
  Interpolation interpolation_ = Interpolation::Linear;
  std::vector<float> table_;    // rows for sub-positions -1 .. oversampling+1, sinc_len taps each
  std::vector<float> history_;  // the last sinc_len input samples before the current chunk
  std::vector<float> work_;    // history + chunk, made by process() only
  std::unordered_map<std::uint32_t, std::vector<float>> kernels_;
  std::vector<float> scratch_;
  std::uint64_t outputs_ = 0;   // outputs produced so far
  std::uint64_t consumed_ = 0;  // input samples consumed so far
};

}  // namespace vl::audio
