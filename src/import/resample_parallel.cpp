/*
 * Turns decoded audio of any channel count into 16 kHz mono samples within -1..1. Samples are
 * mixed down, cleaned and then either returned as they are, resampled in one pass or, when long,
 * cut into overlapping chunks. A pool of threads resamples the chunks, and the calling thread
 * joins them in order with a cross-fade once all are done. One failed chunk discards the joined
 * output in favour of a single pass over the whole buffer.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "audio/pipeline/conversion.hpp"
#include "import/audio_decoder.hpp"
#include "import/media_reader.hpp"
#include "import/mono_16k.hpp"
#include "support/allowed_cpus.hpp"
#include "support/log.hpp"

namespace vl::import {
namespace {

// Non-finite samples are left out of the peak, since an infinite one would make the scale 0 and
// silence everything. With a peak of 2.0, a sample of 0.5 becomes 0.25. NaN and infinity survive
// the scaling and become 0 in the last loop.
void clean(std::vector<float>& mono) {
  float peak = 0.0f;
  for (float v : mono)
    if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
  if (peak > 1.0f) {
    log::info(kDecoderTarget, "Audio samples exceed valid range (max: {:.3}), normalizing...", peak);
    const float scale = 1.0f / peak;
    for (float& v : mono) v *= scale;
  }
  for (float& v : mono) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
}

// Every chunk resampled on its own worker thread (one per CPU this process may use), results in plan order.
std::vector<Result<std::vector<float>>> resample_chunks(std::span<const float> mono,
                                                        const std::vector<std::pair<std::size_t, std::size_t>>& plan,
                                                        std::uint32_t rate) {
  // Each slot is written by the one worker that drew its index from the counter, so the slots need
  // no lock.
  std::vector<std::optional<Result<std::vector<float>>>> slots(plan.size());
  std::atomic<std::size_t> next{0};
  {
    // The upper bound must be at least 1, so the plan may not be empty.
    const std::size_t n = std::clamp<std::size_t>(allowed_cpus(), 1, plan.size());
    // The threads join when this block ends; only then is every slot filled and ready to be read
    // below.
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < n; ++w)
      workers.emplace_back([&] {
        for (std::size_t k = next++; k < plan.size(); k = next++)
          slots[k] = audio::resample_audio(mono.subspan(plan[k].first, plan[k].second - plan[k].first), rate, kTargetRate);
      });
  }
  std::vector<Result<std::vector<float>>> out;
  out.reserve(plan.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

std::vector<float> resample_parallel(const DecodedAudio& audio, const AudioProgressCallback& progress) {
  std::vector<float> mono;
  if (audio.channels < 2) {
    mono = audio.samples;
  } else {
    log::info(kDecoderTarget, "Converting {} channels to mono ({} samples)", audio.channels, audio.samples.size());
    mono = audio::convert_to_mono(audio.samples, audio.channels);
  }
  clean(mono);
  // A rate of 0 would make the step below 0, and the planning loop would not end.
  const std::uint32_t rate = std::max<std::uint32_t>(1, audio.sample_rate);
  if (rate == kTargetRate) return mono;

  const std::size_t length = mono.size();
  std::vector<float> out;
  if (length <= kLargeFileSamples) {
    log::info(kDecoderTarget, "Resampling {} samples from {}Hz to {}Hz", length, rate, kTargetRate);
    out = audio::resample_or_passthrough(mono, rate, kTargetRate);
  } else {
    log::info(kDecoderTarget, "Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", length, rate,
              kTargetRate);
    const std::size_t step = static_cast<std::size_t>(rate) * 60;
    const std::size_t overlap = rate / 10;
    const std::size_t fade = crossfade_length(rate);
    std::vector<std::pair<std::size_t, std::size_t>> plan;
    // Chunks start one step apart and run one overlap past the next start. At 48,000 Hz,
    // 15,000,000 samples give 6 chunks: the first is 0 to 2,884,800, the last 14,400,000 to
    // 15,000,000.
    for (std::size_t s = 0; s < length; s += step) plan.emplace_back(s, std::min(length, s + step + overlap));
    log::info(kDecoderTarget,
              "Parallel chunked sinc resampling: {} chunks of ~60s each with 100ms cross-fade ({} total samples)",
              plan.size(), length);
    auto results = resample_chunks(mono, plan, rate);
    out.reserve(static_cast<std::size_t>(static_cast<double>(length) * (static_cast<double>(kTargetRate) / rate)) + 1024);
    const std::size_t n = results.size();
    bool failed = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!results[k]) {
        log::warn(kDecoderTarget, "Resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler", k + 1,
                  n, results[k].error_text());
        // Assignment replaces the chunks joined so far, so no partial result remains.
        out = audio::resample_or_passthrough(mono, rate, kTargetRate);
        failed = true;
        break;
      }
      if (k == 0) out.insert(out.end(), results[k]->begin(), results[k]->end());
      else append_crossfaded(out, *results[k], fade);
      if (progress) {
        const double pct = static_cast<double>(k + 1) / static_cast<double>(n) * 100.0;
        if ((k + 1) % 10 == 0 || k + 1 == n)
          log::info(kDecoderTarget, "Resampling progress: {}/{} chunks ({:.0f}%)", k + 1, n, pct);
        // The cast cuts off while the text rounds: chunk 1 of 6 reports 16 with the text 17%.
        progress(static_cast<std::uint32_t>(pct), fmt::format("Resampling audio: {:.0f}%", pct));
      }
    }
    if (!failed)
      log::info(kDecoderTarget, "Parallel chunked sinc resampling complete: {} -> {} samples", length, out.size());
  }
  // Sinc filtering can overshoot the input's peak, so the limit is applied again after resampling.
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

}  // namespace vl::import
