#include "audio/pipeline/frame_labeller.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "audio/pipeline/device_processor.hpp"

namespace vl::audio {
namespace {
constexpr float kDucking = 0.18f;
constexpr float kMicGate = 0.006f;
constexpr float kSystemActive = 0.008f;
constexpr float kMicSpeech = 0.012f;
constexpr float kSystemDominance = 1.2f;
constexpr std::size_t kMinCorrelationLength = 961;
constexpr std::size_t kLagStep = 16;
constexpr std::size_t kMaxLag = 480;
constexpr float kDenominatorFloor = 1e-9f;
constexpr float kEchoThreshold = 0.45f;


float non_negative(float v) { return std::isnan(v) ? 0.0f : std::max(v, 0.0f); }

// A sum of two samples, brought back to a magnitude of one when it is louder.
float limit(float v) { return std::abs(v) > 1.0f ? v / std::abs(v) : v; }

// Eight running sums, one per lane. Each lane is added to in the same order as eight scalar sums
// would be, so the results do not depend on the vector width the compiler picks.
using Lanes = float __attribute__((vector_size(8 * sizeof(float))));
constexpr std::size_t kLanes = 8;

// By reference: a vector wider than the target's registers changes the calling convention.
void load(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }

// The lanes summed in order, from zero.
float reduce(const Lanes& lanes) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
  return sum;
}

constexpr std::size_t kLags = kMaxLag / kLagStep + 1;
constexpr std::size_t kLagGroup = 4;  // lags run side by side, so that their sums do not wait on each other

// The microphone is the delayed side: lag L compares mic[i + L] with sys[i] for i < n - L. Each
// lag's three sums are kept in eight lanes (i modulo 8) up to the last whole group of eight, then
// the rest is added one by one. The system side's sum of squares for a lag is a running state of
// the one for lag 0, as every lag is a multiple of eight: it is taken from one pass. Built for
// AVX2 and for the base instruction set, chosen when the program loads; both give the same sums,
// as neither fuses a multiply into an add. Sanitizer builds keep the base one: the loader's choice
// runs before their run-time is ready.
#ifndef VL_SANITIZED
__attribute__((target_clones("avx2", "default")))
#endif
float max_correlation(std::span<const float> m, std::span<const float> s) {
  const std::size_t n = std::min(m.size(), s.size());
  float best = 0.0f;
  if (n < kMinCorrelationLength) return best;
  static_assert(kLagStep % kLanes == 0);
  const std::size_t whole0 = n / kLanes * kLanes;  // whole groups of lag L end at whole0 - L

  std::array<Lanes, kLags> sys_energy{};
  {
    Lanes bl{};
    std::size_t i = 0;
    for (std::size_t g = kLags; g-- > 0;) {
      const std::size_t end = whole0 - g * kLagStep;
      for (; i < end; i += kLanes) {
        Lanes sv;
        load(sv, s.data() + i);
        bl += sv * sv;
      }
      sys_energy[g] = bl;
    }
  }

  auto finish = [&](std::size_t lag, const Lanes& pl, const Lanes& al) {
    const std::size_t count = n - lag;
    const std::size_t whole = whole0 - lag;
    float p = reduce(pl), a = reduce(al), b = reduce(sys_energy[lag / kLagStep]);
    const float* mp = m.data() + lag;
    const float* sp = s.data();
    for (std::size_t i = whole; i < count; ++i) {
      const float mv = mp[i], sv = sp[i];
      p += mv * sv;
      a += mv * mv;
      b += sv * sv;
    }
    const float d = std::sqrt(a * b);
    if (d > kDenominatorFloor) {
      const float c = std::abs(p / d);
      if (c > best) best = c;  // a NaN never compares greater
    }
  };

  std::size_t g = 0;
  for (; g + kLagGroup <= kLags; g += kLagGroup) {
    std::array<Lanes, kLagGroup> pl{}, al{};
    const std::size_t first = g * kLagStep;
    // Side by side up to the shortest range of the group (its largest lag), then each alone.
    const std::size_t common = whole0 - (first + (kLagGroup - 1) * kLagStep);
    for (std::size_t i = 0; i < common; i += kLanes) {
      Lanes sv, mv;
      load(sv, s.data() + i);
      for (std::size_t j = 0; j < kLagGroup; ++j) {
        load(mv, m.data() + first + j * kLagStep + i);
        pl[j] += mv * sv;
        al[j] += mv * mv;
      }
    }
    for (std::size_t j = 0; j < kLagGroup; ++j) {
      const std::size_t lag = first + j * kLagStep;
      for (std::size_t i = common; i < whole0 - lag; i += kLanes) {
        Lanes sv, mv;
        load(sv, s.data() + i);
        load(mv, m.data() + lag + i);
        pl[j] += mv * sv;
        al[j] += mv * mv;
      }
      finish(lag, pl[j], al[j]);
    }
  }
  for (; g < kLags; ++g) {
    const std::size_t lag = g * kLagStep;
    Lanes pl{}, al{};
    for (std::size_t i = 0; i < whole0 - lag; i += kLanes) {
      Lanes sv, mv;
      load(sv, s.data() + i);
      load(mv, m.data() + lag + i);
      pl += mv * sv;
      al += mv * mv;
    }
    finish(lag, pl, al);
  }
  return best;
}
}  // namespace

LabelledFrame label_and_mix_frame(std::span<const float> mic, std::span<const float> sys, float raw_mic_rms) {
  LabelledFrame f;
  label_and_mix_frame(mic, sys, raw_mic_rms, f);
  return f;
}

void label_and_mix_frame(std::span<const float> mic, std::span<const float> sys, float raw_mic_rms,
                         LabelledFrame& f) {
  // One pass makes the mix and both levels; each level's sum runs in sample order, as
  // root_mean_square's does, and the two sums run side by side.
  const std::size_t len = std::max(mic.size(), sys.size());
  const std::size_t both = std::min(mic.size(), sys.size());
  f.mixed.resize(len);
  float* out = f.mixed.data();
  float mic_sum = 0.0f, sys_sum = 0.0f;
  for (std::size_t i = 0; i < both; ++i) {
    const float m = mic[i], s = sys[i];
    mic_sum += m * m;
    sys_sum += s * s;
    out[i] = limit(m + s);
  }
  for (std::size_t i = both; i < mic.size(); ++i) {
    mic_sum += mic[i] * mic[i];
    out[i] = limit(mic[i] + 0.0f);
  }
  for (std::size_t i = both; i < sys.size(); ++i) {
    sys_sum += sys[i] * sys[i];
    out[i] = limit(0.0f + sys[i]);
  }
  const float mic_rms = mic.empty() ? 0.0f : std::sqrt(mic_sum / static_cast<float>(mic.size()));
  const float sys_rms = sys.empty() ? 0.0f : std::sqrt(sys_sum / static_cast<float>(sys.size()));
  f.mic_excess = non_negative(mic_rms - kDucking * sys_rms);
  f.sys_excess = non_negative(sys_rms - kDucking * mic_rms);
  f.raw_mic_rms = raw_mic_rms;
  f.sys_rms = sys_rms;
  f.crosstalk = 0.0f;

  if (f.raw_mic_rms > kMicGate) {
    if (f.sys_excess > kSystemActive) {
      f.crosstalk = max_correlation(mic, sys);
      if (f.crosstalk > kEchoThreshold)
        f.label = "Remote";
      else if (f.mic_excess > kMicSpeech && !(f.sys_excess > kSystemDominance * f.mic_excess))
        f.label = "You";
      else
        f.label = "Remote";
    } else {
      f.label = f.mic_excess > kMicSpeech ? "You" : "Silence";
    }
  } else if (f.sys_excess > kSystemActive) {
    f.crosstalk = max_correlation(mic, sys);
    f.label = "Remote";
  } else {
    f.label = "Silence";
  }

}

}  // namespace vl::audio
