#pragma once
// A forward real FFT of a fixed power-of-two length in single precision, unnormalised: bins
// 0..n/2 of X[k] = sum x[t] e^(-2 pi i k t / n). The plan is made once and reused; transform()
// allocates nothing. One object may be used by one thread at a time; several objects may be
// planned, used and released on several threads at once.
#include <complex>
#include <cstddef>
#include <memory>
#include <span>

#include "support/result.hpp"

namespace vl::diarization {

class RealFft {
 public:
  // Fails for a length that is not a power of two of at least 4, or when no plan can be made.
  static Result<RealFft> plan(std::size_t n);

  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  ~RealFft();

  std::size_t size() const { return n_; }
  // `in` holds n samples, `out` n/2 + 1 bins. Fails when the lengths do not match the plan.
  Status transform(std::span<const float> in, std::span<std::complex<float>> out);

 private:
  struct Plan;
  RealFft(std::size_t n, std::unique_ptr<Plan> plan);
  std::size_t n_ = 0;
  std::unique_ptr<Plan> plan_;
};

}  // namespace vl::diarization
