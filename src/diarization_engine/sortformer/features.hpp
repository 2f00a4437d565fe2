#pragma once
// The end-to-end model's input features: 128 log-mel bands every 10 ms of 16 kHz mono audio, with
// the analysis window and the filterbank rounded to bfloat16 precision as the model was trained.
#include <complex>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "diarization_engine/dsp/fft.hpp"
#include "diarization_engine/sortformer/matrix.hpp"
#include "support/result.hpp"

namespace vl::diarization {

inline constexpr std::size_t kSortformerFftSize = 512;
inline constexpr std::size_t kSortformerMelBands = 128;
inline constexpr std::size_t kSortformerHop = 160;  // samples per 10 ms feature frame

// Rounds to the nearest bfloat16 value (ties to even) and gives it back as a float.
float round_to_bf16(float value);

// 56 zeros, a symmetric 400-point Hann window in bfloat16 precision, 56 zeros.
std::vector<float> sortformer_analysis_window();

// The Slaney-scale, area-normalised filterbank: `bands` rows of n_fft / 2 + 1 weights.
Matrix slaney_mel_filterbank(std::size_t n_fft, std::size_t bands, double sample_rate);

// The rows of compute_log_mel's features, any range of them at a time, so that a long signal's
// features need not be held at once. Each row depends only on the samples it covers. One object is
// used by one thread at a time.
class LogMelFrames {
 public:
  // `filterbank` is the model's (bands x 257) and outlives the object. Fails with "FFT failed: ..."
  // for a filterbank of another width or when no transform can be planned.
  static Result<LogMelFrames> create(const Matrix& filterbank);

  // floor(n / 160) + 1 rows for n samples.
  static std::size_t rows_for(std::size_t samples) { return samples / kSortformerHop + 1; }
  std::size_t bands() const { return bands_; }

  // Rows [first, first + count) of the features of `samples` into `out`, count x bands values.
  Status compute(std::span<const float> samples, std::size_t first, std::size_t count, float* out);

 private:
  LogMelFrames(const Matrix& filterbank, RealFft fft);
  const Matrix* filterbank_;
  std::size_t bands_;
  RealFft fft_;
  std::vector<float> window_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each band's non-zero bins
  std::vector<float> frame_, power_;
  std::vector<std::complex<float>> spectrum_;
};

// floor(n / 160) + 1 rows of 128 log-mel features for `samples`; `filterbank` is the model's
// (128 x 257). Fails only with "FFT failed: ..." from the transform.
Result<Matrix> compute_log_mel(std::span<const float> samples, const Matrix& filterbank);

}  // namespace vl::diarization
