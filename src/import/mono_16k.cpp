#include "import/mono_16k.hpp"

#include <algorithm>
#include <cmath>

#include "audio/pipeline/conversion.hpp"
#include "import/media_reader.hpp"
#include "support/log.hpp"

namespace vl::import {

std::size_t crossfade_length(std::uint32_t rate) {
  const std::size_t overlap = rate / 10;
  return static_cast<std::size_t>(static_cast<double>(overlap) * (static_cast<double>(kTargetRate) / rate));
}

void append_crossfaded(std::vector<float>& out, std::span<const float> chunk, std::size_t fade) {
  const std::size_t f = std::min({fade, chunk.size(), out.size()});
  const std::size_t len = out.size();
  for (std::size_t i = 0; i < f; ++i) {
    const float w = static_cast<float>(i) / static_cast<float>(f);
    float& tail = out[len - f + i];
    tail = chunk[i] * w + tail * (1.0f - w);
  }
  if (chunk.size() > f) out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(f), chunk.end());
}

Mono16kBuilder::Mono16kBuilder(std::uint32_t rate, std::size_t workers)
    : rate_(std::max<std::uint32_t>(1, rate)),
      step_(static_cast<std::size_t>(rate_) * 60),
      overlap_(rate_ / 10),
      fade_(crossfade_length(rate_)),
      // One chunk per worker in flight: each one held costs 60 s of input at the file's rate, so
      // a queue beyond the workers would only add memory.
      limit_(std::max<std::size_t>(1, workers)) {
  if (rate_ == kTargetRate) return;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

Mono16kBuilder::~Mono16kBuilder() {
  {
    // Under the lock, so that no worker misses the wake-up between its check and its wait.
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.request_stop();
  }
  changed_.notify_all();
  workers_.clear();
}

void Mono16kBuilder::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop.stop_requested() || !jobs_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    auto out = audio::resample_audio(job.input, rate_, kTargetRate);
    {
      std::lock_guard lock(mutex_);
      results_.emplace(job.index, std::move(out));
    }
    changed_.notify_all();
  }
}

void Mono16kBuilder::submit(std::vector<float> chunk) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{submitted_++, std::move(chunk)});
  }
  changed_.notify_all();
}

Status Mono16kBuilder::collect(bool all) {
  for (;;) {
    Result<std::vector<float>> next = std::vector<float>{};
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return results_.count(joined_) > 0; };
      // Waits while the next chunk is due (everything at the end, or too many held meanwhile).
      const bool must_wait = joined_ < submitted_ && (all || submitted_ - joined_ >= limit_);
      if (!ready()) {
        if (!must_wait) return ok();
        changed_.wait(lock, ready);
      }
      auto found = results_.find(joined_);
      next = std::move(found->second);
      results_.erase(found);
    }
    if (!next) return fail("Resampling failed: " + next.error_text());
    append_crossfaded(output_, *next, fade_);  // the first chunk is appended whole: nothing to blend into
    ++joined_;
  }
}

Status Mono16kBuilder::push(std::span<const float> interleaved, std::uint16_t channels) {
  if (interleaved.empty()) return ok();
  std::vector<float> mono = channels < 2 ? std::vector<float>(interleaved.begin(), interleaved.end())
                                         : audio::convert_to_mono(interleaved, channels);
  for (float& v : mono) {
    if (!std::isfinite(v)) {
      v = 0.0f;
      continue;
    }
    peak_ = std::max(peak_, std::fabs(v));
  }
  total_ += mono.size();
  if (rate_ == kTargetRate) {
    output_.insert(output_.end(), mono.begin(), mono.end());
    return ok();
  }
  pending_.insert(pending_.end(), mono.begin(), mono.end());
  if (!chunked_ && total_ > kLargeFileSamples) {
    chunked_ = true;
    log::info(kDecoderTarget, "Chunked sinc resampling from {}Hz to {}Hz while decoding (large file mode)", rate_,
              kTargetRate);
  }
  if (!chunked_) return ok();
  while (pending_.size() >= step_ + overlap_) {
    submit(std::vector<float>(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(step_ + overlap_)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(step_));
  }
  return collect(false);
}

Result<std::vector<float>> Mono16kBuilder::finish(const AudioProgressCallback& progress) {
  if (rate_ != kTargetRate && !chunked_) {
    log::info(kDecoderTarget, "Resampling {} samples from {}Hz to {}Hz", pending_.size(), rate_, kTargetRate);
    output_ = audio::resample_or_passthrough(pending_, rate_, kTargetRate);
    pending_ = {};
  } else if (chunked_) {
    while (!pending_.empty()) {
      const std::size_t take = std::min(pending_.size(), step_ + overlap_);
      submit(std::vector<float>(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take)));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(step_, pending_.size())));
    }
    VL_TRY(collect(true));
    log::info(kDecoderTarget, "Parallel chunked sinc resampling complete: {} -> {} samples ({} chunks)", total_,
              output_.size(), joined_);
    if (progress) progress(100, "Resampling audio: 100%");
  }
  if (peak_ > 1.0f) {
    log::info(kDecoderTarget, "Audio samples exceed valid range (max: {:.3}), normalizing...", peak_);
    const float scale = 1.0f / peak_;
    for (float& v : output_) v *= scale;
  }
  for (float& v : output_) v = std::clamp(v, -1.0f, 1.0f);
  return std::move(output_);
}

}  // namespace vl::import
