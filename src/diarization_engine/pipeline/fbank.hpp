#pragma once
// Log mel filterbank features of the kind speaker-embedding models are trained on: 25 ms frames
// every 10 ms at 16 kHz (whole frames only), DC removal, pre-emphasis 0.97, a Povey window, a
// 512-point power spectrum, 80 triangular bands on the HTK mel scale from 20 Hz, natural log
// with a floor, then the mean of each band over the utterance subtracted.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "diarization_engine/dsp/fft.hpp"
#include "diarization_engine/sortformer/matrix.hpp"
#include "support/result.hpp"

namespace vl::diarization {

inline constexpr std::size_t kFbankBins = 80;

// The window, the bands and the FFT plan, made once for any number of utterances. One object is
// used by one thread at a time.
class Fbank {
 public:
  static Result<Fbank> create(std::size_t bins = kFbankBins);

  // frames x bins; no frames for fewer than 400 samples.
  Result<Matrix> compute(std::span<const float> samples);

 private:
  Fbank(std::size_t bins, RealFft fft);
  std::size_t bins_;
  RealFft fft_;
  std::vector<float> window_;
  std::vector<std::vector<float>> weights_;                 // bins x spectrum bins
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each band's non-zero bins
};

// One utterance with a fresh Fbank.
Result<Matrix> compute_fbank(std::span<const float> samples, std::size_t bins = kFbankBins);

}  // namespace vl::diarization
