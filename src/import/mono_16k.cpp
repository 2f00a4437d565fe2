/*
 * Turns decoded blocks of any rate into 16 kHz mono while they arrive. push() mixes down and
 * either appends directly, when the rate already fits, or collects input; past a threshold it
 * hands overlapping chunks to worker threads, one chunk in flight at a time. finish() handles the
 * rest and brings the level into range. The caller's side keeps input_, next_ and running_ without
 * a lock, so push() and finish() must not run at the same time.
 */
#include "import/mono_16k.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/resampler.hpp"
#include "import/media_reader.hpp"
#include "support/log.hpp"

namespace vl::import {

// The overlap is a tenth of a second of input, expressed in output samples: 32,000 Hz gives 3,200
// samples, times 0.5 is 1,600.
std::size_t crossfade_length(std::uint32_t rate) {
  const std::size_t overlap = rate / 10;
  return static_cast<std::size_t>(static_cast<double>(overlap) * (static_cast<double>(kTargetRate) / rate));
}

void append_crossfaded(std::vector<float>& out, std::span<const float> chunk, std::size_t fade) {
  // Limited by both sides, so an empty `out` gives f = 0 and a plain append. With f = 4 the new
  // chunk's weights are 0, 0.25, 0.5 and 0.75, and `out` grows by the chunk's size less 4.
  const std::size_t f = std::min({fade, chunk.size(), out.size()});
  const std::size_t len = out.size();
  for (std::size_t i = 0; i < f; ++i) {
    const float w = static_cast<float>(i) / static_cast<float>(f);
    float& tail = out[len - f + i];
    tail = chunk[i] * w + tail * (1.0f - w);
  }
  if (chunk.size() > f) out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(f), chunk.end());
}

// Chunks start step_ samples apart but are overlap_ longer, which gives neighbours a shared
// stretch to blend. room_ holds the chunk in flight, the next one and a second of spare input. The
// initialisers read earlier members, so the declaration order must keep rate_ first, then step_
// and overlap_, chunk_, and room_.
Mono16kBuilder::Mono16kBuilder(std::uint32_t rate, std::size_t workers, Chunking chunking)
    : rate_(std::max<std::uint32_t>(1, rate)),
      above_(chunking.above),
      step_(static_cast<std::size_t>(rate_) * std::max<std::uint32_t>(1, chunking.seconds)),
      overlap_(rate_ / 10),
      fade_(crossfade_length(rate_)),
      chunk_(step_ + overlap_),
      room_(2 * chunk_ + rate_),
      workers_wanted_(std::max<std::size_t>(1, workers)) {}

Mono16kBuilder::~Mono16kBuilder() {
  {
    // Under the lock, so that no worker misses the wake-up between its check and its wait.
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.request_stop();
  }
  changed_.notify_all();
  // Destroying the threads joins them, while the buffers they use still exist.
  workers_.clear();
}

void Mono16kBuilder::start_workers() {
  for (std::size_t i = 0; i < workers_wanted_; ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void Mono16kBuilder::work(std::stop_token stop) {
  // Each worker keeps its own resampler for its kernel cache; the output does not depend on it.
  std::optional<audio::SincResampler> resampler;
  const double ratio = static_cast<double>(kTargetRate) / rate_;
  std::uint64_t seen = 0;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // A generation differing from the last one seen means a new job, so a late or spurious
      // wake-up neither loses a job nor repeats one.
      changed_.wait(lock, [&] { return stop.stop_requested() || generation_ != seen; });
      if (stop.stop_requested()) return;
      seen = generation_;
      job = job_;
    }
    std::string failed;
    if (!resampler) {
      auto made = audio::SincResampler::create(ratio, audio::kResamplerMaxRelativeRatio, audio::choose_preset(ratio),
                                               chunk_, 1);
      if (made) resampler.emplace(std::move(*made));
      else failed = made.error_text();
    }
    if (resampler) {
      // Pieces are taken in turn, so that a worker slowed by other work holds the chunk up little.
      for (std::size_t k = next_piece_++; k < job.pieces && !stop.stop_requested(); k = next_piece_++) {
        // Neighbouring pieces share their bounds, so they cover the outputs without gap or
        // overlap. With 10 outputs, 4 pieces and a fade of 3, piece 1 spans 2 to 5: output 2 goes
        // to the head, 3 and 4 to the body.
        const std::size_t from = job.outputs * k / job.pieces;
        const std::size_t to = job.outputs * (k + 1) / job.pieces;
        const std::size_t split = std::clamp(job.fade, from, to);
        // The head is empty past the fade (and on the first chunk): no pointer is formed past it.
        if (split > from) resampler->render(job.input, from, std::span<float>(job.head + from, split - from));
        if (to > split) resampler->render(job.input, split, std::span<float>(job.body + split, to - split));
      }
    }
    {
      // Counted down even after a failure, or finish_chunk() would wait forever.
      std::lock_guard lock(mutex_);
      if (!failed.empty() && error_.empty()) error_ = failed;
      --busy_;
    }
    changed_.notify_all();
  }
}

Status Mono16kBuilder::finish_chunk() {
  if (!running_) return ok();
  std::string failed;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return busy_ == 0; });
    failed = error_;
  }
  running_ = false;
  if (!failed.empty()) return fail("Resampling failed: " + failed);
  // The same blend as append_crossfaded; the first chunk has nothing to blend into.
  const std::size_t f = job_.fade;
  // Runs after all workers are done: the start of the body still holds the previous chunk's tail,
  // and the head holds the new samples for the same stretch.
  for (std::size_t i = 0; i < f; ++i) {
    const float w = static_cast<float>(i) / static_cast<float>(f);
    float& tail = job_.body[i];
    tail = job_.head[i] * w + tail * (1.0f - w);
  }
  ++chunks_;
  return ok();
}

Status Mono16kBuilder::start_chunk() {
  // The running job points into input_ and output_, and both may move below.
  VL_TRY(finish_chunk());
  // The chunk in flight always reads the front of input_: drop what the last one consumed.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (input_.size() <= room_ && input_.capacity() > 2 * room_) {
    // What the first minutes held before the conversion began is given back.
    std::vector<float> smaller;
    smaller.reserve(room_);
    smaller.assign(input_.begin(), input_.end());
    input_.swap(smaller);
  } else if (input_.capacity() < room_) {
    input_.reserve(room_);
  }
  const std::size_t take = std::min(input_.size(), chunk_);

  const std::size_t outputs =
      audio::SincResampler::outputs_for(static_cast<double>(kTargetRate) / rate_, take);
  // The new chunk starts `fade` samples before the current end; the first chunk finds no output
  // and gets 0.
  const std::size_t fade = std::min({fade_, outputs, output_.size()});
  const std::size_t base = output_.size() - fade;
  if (base + outputs > output_.capacity())
    output_.reserve(std::max(base + outputs, output_.capacity() + output_.capacity() / 2));
  output_.resize(base + outputs);
  head_.resize(fade);
  {
    // The pointers are taken after the resizes, which may move the buffers. busy_ counts every
    // worker, also one that finds no piece left, so none is still taking pieces when next_piece_
    // is reset for the next job.
    std::lock_guard lock(mutex_);
    job_ = Job{std::span<const float>(input_.data(), take), head_.data(), output_.data() + base, outputs, fade,
               4 * workers_wanted_};
    next_piece_ = 0;
    busy_ = workers_wanted_;
    ++generation_;
  }
  changed_.notify_all();
  running_ = true;
  // Only step_ samples count as consumed, so the overlap is read again by the next chunk. A
  // shorter input is consumed whole, which ends the loop in finish().
  next_ = std::min(step_, input_.size());
  return ok();
}

Status Mono16kBuilder::push(std::span<const float> interleaved, std::uint16_t channels) {
  if (interleaved.empty()) return ok();
  std::vector<float> mono = channels < 2 ? std::vector<float>(interleaved.begin(), interleaved.end())
                                         : audio::convert_to_mono(interleaved, channels);
  for (float& v : mono) {
    // One NaN or infinity would spread through the resampling filter to its neighbours and spoil
    // the peak.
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
  // The chunk in flight reads input_: it must not move while it does.
  if (running_ && input_.size() + mono.size() > input_.capacity()) VL_TRY(finish_chunk());
  input_.insert(input_.end(), mono.begin(), mono.end());
  // Shorter audio stays whole in input_ for a single pass in finish() and starts no threads.
  if (!chunked_ && total_ > above_) {
    chunked_ = true;
    log::info(kDecoderTarget, "Chunked sinc resampling from {}Hz to {}Hz while decoding (large file mode)", rate_,
              kTargetRate);
    start_workers();
  }
  if (!chunked_) return ok();
  while (input_.size() - next_ >= chunk_) VL_TRY(start_chunk());
  return ok();
}

Result<std::vector<float>> Mono16kBuilder::finish(const AudioProgressCallback& progress) {
  if (rate_ != kTargetRate && !chunked_) {
    log::info(kDecoderTarget, "Resampling {} samples from {}Hz to {}Hz", input_.size(), rate_, kTargetRate);
    output_ = audio::resample_or_passthrough(input_, rate_, kTargetRate);
    input_ = {};
  } else if (chunked_) {
    while (input_.size() > next_) VL_TRY(start_chunk());
    VL_TRY(finish_chunk());
    input_ = {};
    log::info(kDecoderTarget, "Parallel chunked sinc resampling complete: {} -> {} samples ({} chunks)", total_,
              output_.size(), chunks_);
    if (progress) progress(100, "Resampling audio: 100%");
  }
  // The peak was measured before resampling. A peak of 1.25 scales everything by 0.8; quieter
  // audio is not raised.
  if (peak_ > 1.0f) {
    log::info(kDecoderTarget, "Audio samples exceed valid range (max: {:.3}), normalizing...", peak_);
    const float scale = 1.0f / peak_;
    for (float& v : output_) v *= scale;
  }
  // The filter can overshoot its input a little, so samples may pass 1 even when the peak did not.
  for (float& v : output_) v = std::clamp(v, -1.0f, 1.0f);
  return std::move(output_);
}

}  // namespace vl::import
