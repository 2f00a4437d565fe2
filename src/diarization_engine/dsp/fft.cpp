/*
 * Wraps an FFTW real-to-complex plan together with the buffers it was made for. plan() allocates
 * and plans under a process-wide lock, and transform() then copies samples in, runs the plan and
 * copies the bins out without that lock.
 */
#include "diarization_engine/dsp/fft.hpp"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace vl::diarization {
namespace {

// FFTW's planner keeps process-wide state: making and releasing plans must not overlap, while
// running made plans may.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// The plan works on buffers of its own, aligned as FFTW's vector code wants them.
struct RealFft::Plan {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;

  // Also cleans up a half-built plan: fftwf_free accepts null, while the plan itself needs the
  // check.
  ~Plan() {
    std::lock_guard lock(planner_lock());
    if (plan != nullptr) fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
  }
};

RealFft::RealFft(std::size_t n, std::unique_ptr<Plan> plan) : n_(n), plan_(std::move(plan)) {}
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

Result<RealFft> RealFft::plan(std::size_t n) {
  // A power of two has a single bit set: 8 & 7 is 0, but 12 & 11 is 8 and is refused.
  if (n < 4 || (n & (n - 1)) != 0) return fail(fmt::format("FFT length {} is not a power of two of at least 4", n));
  auto p = std::make_unique<Plan>();
  {
    // The lock must be released before the failure return below, because destroying p locks the
    // same non-recursive mutex.
    std::lock_guard lock(planner_lock());
    p->in = fftwf_alloc_real(n);
    p->out = fftwf_alloc_complex(n / 2 + 1);
    if (p->in != nullptr && p->out != nullptr)
      p->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), p->in, p->out, FFTW_ESTIMATE);
  }
  if (p->plan == nullptr) return fail(fmt::format("No FFT plan could be made for length {}", n));
  return RealFft(n, std::move(p));
}

Status RealFft::transform(std::span<const float> in, std::span<std::complex<float>> out) {
  const std::size_t bins = n_ / 2 + 1;
  if (in.size() != n_ || out.size() != bins)
    return fail(fmt::format("FFT of length {} got {} samples and {} bins", n_, in.size(), out.size()));
  // The plan is tied to its own buffers, so the caller's memory needs no special alignment.
  std::copy(in.begin(), in.end(), plan_->in);
  fftwf_execute(plan_->plan);
  for (std::size_t k = 0; k < bins; ++k) out[k] = {plan_->out[k][0], plan_->out[k][1]};
  return ok();
}

}  // namespace vl::diarization
