#include "diarization_engine/dsp/fft.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace vl::diarization {

Result<RealFft> RealFft::plan(std::size_t n) {
  if (n < 4 || (n & (n - 1)) != 0) return fail(fmt::format("FFT length {} is not a power of two of at least 4", n));
  RealFft fft;
  fft.n_ = n;
  const std::size_t half = n / 2;
  fft.twiddles_.resize(half);
  for (std::size_t k = 0; k < half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    fft.twiddles_[k] = {std::cos(angle), std::sin(angle)};
  }
  std::size_t bits = 0;
  while ((std::size_t{1} << bits) < half) ++bits;
  fft.reversed_.resize(half);
  for (std::size_t i = 0; i < half; ++i) {
    std::size_t r = 0;
    for (std::size_t b = 0; b < bits; ++b)
      if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
    fft.reversed_[i] = r;
  }
  fft.scratch_.resize(half);
  return fft;
}

// The n real samples are taken as n/2 complex ones (even + i odd), transformed with an iterative
// radix-2 FFT of length n/2, and split into the spectrum of the real signal.
Status RealFft::transform(std::span<const float> in, std::span<std::complex<float>> out) {
  const std::size_t half = n_ / 2;
  if (in.size() != n_ || out.size() != half + 1)
    return fail(fmt::format("FFT of length {} got {} samples and {} bins", n_, in.size(), out.size()));
  auto& z = scratch_;
  for (std::size_t i = 0; i < half; ++i) z[reversed_[i]] = {in[2 * i], in[2 * i + 1]};
  for (std::size_t len = 2; len <= half; len <<= 1) {
    const std::size_t step = n_ / len;  // twiddle stride of the length-n table for a length-len stage
    for (std::size_t start = 0; start < half; start += len) {
      for (std::size_t j = 0; j < len / 2; ++j) {
        const std::complex<double> w = twiddles_[j * step];
        const std::complex<double> a = z[start + j];
        const std::complex<double> b = z[start + j + len / 2] * w;
        z[start + j] = a + b;
        z[start + j + len / 2] = a - b;
      }
    }
  }
  for (std::size_t k = 0; k <= half; ++k) {
    const std::complex<double> zk = z[k % half];
    const std::complex<double> zc = std::conj(z[(half - k) % half]);
    const std::complex<double> even = 0.5 * (zk + zc);
    const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (zk - zc);
    const std::complex<double> w = k < half ? twiddles_[k] : std::complex<double>(-1.0, 0.0);
    const std::complex<double> x = even + w * odd;
    out[k] = {static_cast<float>(x.real()), static_cast<float>(x.imag())};
  }
  return ok();
}

}  // namespace vl::diarization
