#pragma once
// Log mel filterbank features of the kind speaker-embedding models are trained on: 25 ms frames
// every 10 ms at 16 kHz (whole frames only), DC removal, pre-emphasis 0.97, a Povey window, a
// 512-point power spectrum, 80 triangular bands on the HTK mel scale from 20 Hz, natural log
// with a floor, then the mean of each band over the utterance subtracted.
#include <cstddef>
#include <span>

#include "diarization_engine/sortformer/matrix.hpp"
#include "support/result.hpp"

namespace vl::diarization {

inline constexpr std::size_t kFbankBins = 80;

// frames x 80; no frames for fewer than 400 samples.
Result<Matrix> compute_fbank(std::span<const float> samples, std::size_t bins = kFbankBins);

}  // namespace vl::diarization
