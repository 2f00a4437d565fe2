#pragma once
// The end-to-end model's input features: 128 log-mel bands every 10 ms of 16 kHz mono audio, with
// the analysis window and the filterbank rounded to bfloat16 precision as the model was trained.
#include <cstddef>
#include <span>
#include <vector>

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

// floor(n / 160) + 1 rows of 128 log-mel features for `samples`; `filterbank` is the model's
// (128 x 257). Fails only with "FFT failed: ..." from the transform.
Result<Matrix> compute_log_mel(std::span<const float> samples, const Matrix& filterbank);

}  // namespace vl::diarization
