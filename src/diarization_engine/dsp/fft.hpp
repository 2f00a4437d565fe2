#pragma once
// A forward real FFT of a fixed power-of-two length, unnormalised: bins 0..n/2 of
// X[k] = sum x[t] e^(-2 pi i k t / n). The plan (twiddles and bit reversal) is made once and
// reused; transform() allocates nothing. One plan may be used by one thread at a time.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vl::diarization {

class RealFft {
 public:
  // Fails for a length that is not a power of two of at least 4.
  static Result<RealFft> plan(std::size_t n);

  std::size_t size() const { return n_; }
  // `in` holds n samples, `out` n/2 + 1 bins. Fails when the lengths do not match the plan.
  Status transform(std::span<const float> in, std::span<std::complex<float>> out);

 private:
  RealFft() = default;
  std::size_t n_ = 0;
  std::vector<std::complex<double>> twiddles_;  // e^(-2 pi i k / n), k < n/2
  std::vector<std::size_t> reversed_;           // bit reversal over n/2
  std::vector<std::complex<double>> scratch_;   // n/2 values
};

}  // namespace vl::diarization
