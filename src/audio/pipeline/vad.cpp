/*
 * Turns a stream of samples into speech segments, either live or over a whole recording in blocks.
 * process brings the input to 16 kHz and cuts it into frames; accumulate_speech gives each frame
 * to the detector, follows its transitions and queues finished segments. flush belongs at the end
 * of the input, as it pads the last partial frame and hands out speech still open. The start, held
 * length and split count of the current speech are shared by accumulate_speech and flush, so that
 * audio already handed out is not given again.
 */
#include "audio/pipeline/vad.hpp"

#include <chrono>
#include <cmath>

#include "support/log.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::vad";
constexpr double kSamplesPerMs = 16.0;
constexpr std::size_t kOnePassLimit = 960000;  // 60 s
constexpr std::size_t kFileBlock = 160000;     // 10 s

SpeechDetectorSettings settings_for(std::uint32_t redemption_ms) {
  SpeechDetectorSettings s;
  s.redemption_ms = redemption_ms;
  return s;
}

void log_created(std::uint32_t input_rate) {
  log::info(kTarget, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_rate, kVadRate,
            kVadFrameSize);
}
}  // namespace

std::vector<float> downsample_for_vad(std::span<const float> s, std::uint32_t input_rate) {
  std::vector<float> out, scratch;
  append_downsampled_for_vad(s, input_rate, out, scratch);
  return out;
}

// Smooths with a five-sample moving average, which damps the high frequencies the lower rate
// cannot carry, then reads the result in steps of input_rate / kVadRate with linear interpolation.
// Results are added after what out already holds, while smooth is scratch space and is
// overwritten. input_rate must not be zero, as the step divides the count.
void append_downsampled_for_vad(std::span<const float> s, std::uint32_t input_rate, std::vector<float>& out,
                                std::vector<float>& smooth) {
  const std::size_t count = s.size();
  smooth.resize(count);
  // The average of the up to five samples around i, summed from the left.
  auto edge = [&](std::size_t i) {
    const std::size_t lo = i >= 2 ? i - 2 : 0;
    const std::size_t hi = std::min(count - 1, i + 2);
    float sum = 0.0f;
    for (std::size_t j = lo; j <= hi; ++j) sum += s[j];
    return sum / static_cast<float>(hi - lo + 1);
  };
  // Below five samples no index has all its neighbours and count - 2 could wrap, so 0 sends
  // everything through edge: of four samples, the loop before the main one takes 0 and 1, the one
  // after it 2 and 3.
  const std::size_t inner_end = count >= 5 ? count - 2 : 0;  // i in [2, inner_end) has all five
  for (std::size_t i = 0; i < std::min<std::size_t>(2, count); ++i) smooth[i] = edge(i);
  const float* x = s.data();
  float* y = smooth.data();
  for (std::size_t i = 2; i < inner_end; ++i) {
    // Adds in the same order as edge, since the rounding of a float sum depends on its order.
    const float sum = (((0.0f + x[i - 2]) + x[i - 1]) + x[i]) + x[i + 1];
    y[i] = (sum + x[i + 2]) / 5.0f;
  }
  for (std::size_t i = std::max<std::size_t>(inner_end, 2); i < count; ++i) smooth[i] = edge(i);

  const double q = static_cast<double>(input_rate) / kVadRate;
  // Rounded down, so that reads stay inside the input: 1000 samples at 48000 Hz give a step of 3
  // and 333 results, the last read at 996.
  const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(count) / q));
  const std::size_t first = out.size();
  out.resize(first + n);
  float* dst = out.data() + first;
  for (std::size_t l = 0; l < n; ++l) {
    const double p = static_cast<double>(l) * q;
    const auto i = static_cast<std::size_t>(p);
    // The last sample has no right neighbour to interpolate with. Four samples at 8000 Hz give
    // eight results, and the last, at position 3.5, repeats y[3].
    if (i + 1 < count)
      dst[l] = y[i] + (y[i + 1] - y[i]) * static_cast<float>(p - static_cast<double>(i));
    else
      dst[l] = y[i];
  }
}

VadProcessor::VadProcessor(std::uint32_t input_rate, SpeechDetector detector)
    : model_(std::move(detector)), input_rate_(input_rate) {
  input_buffer_.reserve(960);
}

Result<VadProcessor> VadProcessor::create(std::shared_ptr<const OnnxRuntime> runtime, std::uint32_t input_rate,
                                          std::uint32_t redemption_ms, const std::filesystem::path& model) {
  log::debug(kTarget, "Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
             kVadRate, redemption_ms, input_rate);
  auto scorer = open_silero_scorer(std::move(runtime), model);
  if (!scorer.ok()) return fail("Failed to create VAD session: " + scorer.error_text());
  log_created(input_rate);
  return VadProcessor(input_rate, SpeechDetector(std::move(scorer).value(), settings_for(redemption_ms)));
}

VadProcessor VadProcessor::with_scorer(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                       std::unique_ptr<SpeechScorer> scorer) {
  log_created(input_rate);
  return VadProcessor(input_rate, SpeechDetector(std::move(scorer), settings_for(redemption_ms)));
}

Result<std::vector<SpeechSegment>> VadProcessor::process(std::span<const float> samples) {
  if (input_rate_ == kVadRate) {
    input_buffer_.insert(input_buffer_.end(), samples.begin(), samples.end());
  } else {
    const std::size_t before = input_buffer_.size();
    append_downsampled_for_vad(samples, input_rate_, input_buffer_, downsample_scratch_);
    log::debug(kTarget, "Resampled from {} samples ({}Hz) to {} samples (16kHz) with anti-aliasing", samples.size(),
               input_rate_, input_buffer_.size() - before);
  }
  std::vector<SpeechSegment> result;
  std::size_t at = 0;
  // Only whole frames are fed; the rest waits in input_buffer_ for the next call. The buffer is
  // shifted once after the loop, not once per frame.
  while (input_buffer_.size() - at >= frame_size_) {
    auto status = accumulate_speech(std::span<const float>(input_buffer_).subspan(at, frame_size_));
    at += frame_size_;
    if (!status.ok()) {
      // The failed frame is removed along with those before it, so that a later call goes on after
      // it and does not feed it twice.
      input_buffer_.erase(input_buffer_.begin(), input_buffer_.begin() + static_cast<std::ptrdiff_t>(at));
      return status.error();
    }
    while (!segments_.empty()) {
      result.push_back(std::move(segments_.front()));
      segments_.pop_front();
    }
  }
  input_buffer_.erase(input_buffer_.begin(), input_buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  return result;
}

// Takes one frame through the detector, then adds it to the open speech. processed_samples_ stays
// at the frame's start until the end, and the buffer's first position and the split point are
// worked out from that, so it must be raised last.
Status VadProcessor::accumulate_speech(std::span<const float> frame) {
  auto transitions = model_.process(frame);
  if (!transitions.ok()) return fail("VAD processing failed: " + transitions.error_text());
  if (!transitions->empty())
    log::debug(kTarget, "VAD transitions at sample {}: {} transitions", processed_samples_, transitions->size());
  for (VadTransition& t : *transitions) {
    if (t.kind == VadTransition::Kind::SpeechStart) {
      if (!speech_reported_) {
        log::debug(kTarget, "VAD: Speech started at {}ms", t.start_ms);
        speech_reported_ = true;
      }
      in_speech_ = true;
      speech_start_sample_ = static_cast<std::uint64_t>(t.start_ms * kSamplesPerMs);
      speech_buffer_.clear();
      speech_held_ = 0;
      split_samples_ = 0;
      continue;
    }
    const double s = t.start_ms, e = t.end_ms;
    if (speech_reported_) {
      log::debug(kTarget, "VAD: Speech ended at {}ms (duration: {}ms)", e, e - s);
      speech_reported_ = false;
    }
    in_speech_ = false;
    // After a split the segment begins at the last split point, not where the speech began. It is
    // capped at e because the detector sets the end back to the start of the silence plus padding,
    // which can lie before that point.
    const double g = split_samples_ == 0 ? s : std::min(static_cast<double>(speech_start_sample_) / kSamplesPerMs, e);
    std::vector<float> samples;
    std::uint64_t first = 0;
    std::size_t count = 0;
    if (t.held_samples > 0) {
      // Skips what earlier segments already handed out. For speech from 1000 to 70000 ms split at
      // 61000 ms, k is 960000 of 1104000 held samples, which leaves 144000 starting at sample
      // 976000. When k covers everything held, count stays 0 and no segment is queued.
      const auto k = static_cast<std::size_t>(std::max(g - s, 0.0) * kSamplesPerMs);
      if (k < t.held_samples) {
        if (keep_samples_) {
          t.samples.erase(t.samples.begin(), t.samples.begin() + static_cast<std::ptrdiff_t>(k));
          samples = std::move(t.samples);
        }
        first = static_cast<std::uint64_t>(s * kSamplesPerMs) + k;
        count = t.held_samples - k;
      }
    } else {
      // The detector gives no samples once the speech has outgrown its history, so the copy
      // gathered here since the start event or the last split is used.
      samples = speech_buffer_;
      first = speech_buffer_first_;
      count = speech_held_;
    }
    if (count > 0) {
      log::info(kTarget, "VAD: Completed speech segment: {:.1f}ms duration, {} samples", e - g, count);
      // The confidence is a fixed value, not the model's score; flush gives 0.8 to speech it ends
      // itself.
      segments_.push_back(SpeechSegment{std::move(samples), g, e, 0.9f, first, count});
    }
    speech_buffer_.clear();
    speech_held_ = 0;
  }

  // Runs after the transitions, so a frame whose last transition is a start is kept whole, and one
  // whose last transition is an end is left out.
  if (in_speech_) {
    if (speech_held_ == 0) speech_buffer_first_ = processed_samples_;
    if (keep_samples_) speech_buffer_.insert(speech_buffer_.end(), frame.begin(), frame.end());
    speech_held_ += frame.size();
    if (speech_held_ >= kForcedSplitSamples) {
      log::info(kTarget,
                "VAD: Forcing segment split after {:.1f}s of continuous speech (no pause detected) so diarization "
                "has separable segments",
                static_cast<double>(speech_held_) / kVadRate);
      // p is the end of this frame and p - l the start of the held audio. With p = 480000 and l =
      // 160000 the segment runs from 20000 to 30000 ms.
      const std::uint64_t p = processed_samples_ + frame.size();
      const std::uint64_t l = speech_held_;
      SpeechSegment seg;
      seg.samples = std::move(speech_buffer_);
      seg.start_ms = static_cast<double>(p - l) / kSamplesPerMs;
      seg.end_ms = static_cast<double>(p) / kSamplesPerMs;
      seg.confidence = 0.9f;
      seg.first_sample = p - l;
      seg.sample_count = l;
      segments_.push_back(std::move(seg));
      speech_buffer_ = {};
      speech_held_ = 0;
      // The detector knows nothing of the split and will report the whole speech at its end. A
      // count above zero makes the end event start from speech_start_sample_ instead.
      split_samples_ += l;
      speech_start_sample_ = p;
    }
  }
  processed_samples_ += frame.size();
  return ok();
}

// Audio is held both here and in the detector, so both must be switched. Segments then have empty
// samples but still carry first_sample and sample_count.
void VadProcessor::count_only() {
  keep_samples_ = false;
  model_.count_only();
}

Result<std::vector<SpeechSegment>> VadProcessor::flush(std::optional<double> limit_ms) {
  log::debug(kTarget, "VAD flush: in_speech={}, current_speech_len={}, buffer_len={}, speech_segments_queued={}",
             in_speech_, speech_held_, input_buffer_.size(), segments_.size());
  if (!input_buffer_.empty()) {
    std::vector<float> padded(std::move(input_buffer_));
    input_buffer_ = {};
    // After a successful process less than a frame remains, so this only adds zeros. They count as
    // processed, so an end time can lie past the real audio, which limit_ms can correct.
    padded.resize(frame_size_, 0.0f);
    VL_TRY(accumulate_speech(padded));
  }
  // The open speech's rest since its start or last split: not worth a decode when no window
  // starting in it was scored as speech, or when it is shorter than an engine takes.
  const auto voiced = model_.last_voiced_window();
  // Both positions count 16 kHz samples fed since the start, so they can be compared directly.
  if (in_speech_ && speech_held_ > 0 &&
      (!voiced || *voiced < speech_buffer_first_ || speech_held_ < kMinFlushedSamples)) {
    log::info(kTarget, "VAD flush: dropping the {} samples of open speech held since the last split ({})", speech_held_,
              speech_held_ < kMinFlushedSamples ? "too short" : "no speech in them");
    // Counted as split off although no segment is queued: the detector still has this speech open,
    // and a later end event must not bring the dropped audio back.
    split_samples_ += speech_held_;
    speech_start_sample_ = processed_samples_;
    speech_buffer_.clear();
    speech_held_ = 0;
    in_speech_ = false;
  }
  if (in_speech_ && speech_held_ > 0) {
    const double start = static_cast<double>(speech_start_sample_) / kVadRate * 1000.0;
    double end = static_cast<double>(processed_samples_) / kVadRate * 1000.0;
    if (limit_ms && *limit_ms < end) {
      log::debug(kTarget, "Clamping final segment end from {:.1f}ms to audio duration {:.1f}ms", end, *limit_ms);
      end = *limit_ms;
    }
    log::debug(kTarget, "VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}", start, end,
               end - start, speech_held_);
    segments_.push_back(SpeechSegment{speech_buffer_, start, end, 0.8f, speech_buffer_first_, speech_held_});
    // The model is not reset and may still end this speech later: count what was handed out as
    // split off, so that its end event yields only the audio after this point.
    split_samples_ += speech_held_;
    speech_start_sample_ = processed_samples_;
    speech_buffer_.clear();
    speech_held_ = 0;
    in_speech_ = false;
  }
  std::vector<SpeechSegment> result;
  while (!segments_.empty()) {
    SpeechSegment seg = std::move(segments_.front());
    segments_.pop_front();
    // Only the end time is cut; the samples and their count stay as they are.
    if (limit_ms && seg.end_ms > *limit_ms) {
      log::debug(kTarget, "Clamping segment end from {:.1f}ms to audio duration {:.1f}ms", seg.end_ms, *limit_ms);
      seg.end_ms = *limit_ms;
    }
    result.push_back(std::move(seg));
  }
  return result;
}

namespace {

// The file detection's blocks, progress and cancel; each segment goes to `keep` as it is found.
// The number of segments found, or the error.
Result<std::size_t> detect_in_blocks(VadProcessor& vad, std::span<const float> samples, const VadProgress& progress,
                                     const std::function<void(SpeechSegment&&)>& keep) {
  std::size_t found_count = 0;
  auto append = [&](std::vector<SpeechSegment>& more) {
    for (auto& s : more) keep(std::move(s));
    // Moving the elements out does not change the vector's length, so it still gives the number
    // found.
    found_count += more.size();
  };
  if (samples.size() <= kOnePassLimit) {
    auto found = vad.process(samples);
    if (!found.ok()) return found.error();
    append(*found);
    auto rest = vad.flush(std::nullopt);
    if (!rest.ok()) return rest.error();
    append(*rest);
    return found_count;
  }
  log::info(kTarget, "VAD: Processing large file ({} samples = {:.1f}s), will log progress...", samples.size(),
            static_cast<double>(samples.size()) / kVadRate);
  const std::size_t blocks = (samples.size() + kFileBlock - 1) / kFileBlock;
  unsigned reported = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = b * kFileBlock;
    const std::size_t n = std::min(kFileBlock, samples.size() - at);
    const auto began = std::chrono::steady_clock::now();
    // Block borders do not cut speech, because vad keeps its partial frame and open speech from
    // call to call.
    auto found = vad.process(samples.subspan(at, n));
    if (!found.ok()) return found.error();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    log::debug(kTarget, "VAD: Chunk {}/{} processed in {:.1f}ms, found {} segments", b + 1, blocks, took, found->size());
    if (took >= 2000.0) log::warn(kTarget, "VAD: Chunk {} took {:.1f}ms - possible performance issue", b + 1, took);
    append(*found);
    const auto percent = static_cast<unsigned>((at + n) * 100 / samples.size());
    // Reports only after a gain of at least five points, so a call at 100 is not certain: 1000000
    // samples report 16, 32, 48, 64, 80 and 96, and then 100 is too close. Callers must take the
    // return as the end.
    if (percent >= reported + 5) {
      log::debug(kTarget, "VAD: Progress {}% ({} segments found so far)", percent, found_count);
      const std::string message = fmt::format("Detecting speech segments... {}% ({} found)", percent, found_count);
      // A true answer means cancel. It comes back as an error, and the callers then return that in
      // place of what was found so far.
      if (progress && progress(percent, message)) {
        log::info(kTarget, "VAD: Cancelled by callback at {}%", percent);
        return fail("VAD processing cancelled");
      }
      reported = percent;
    }
  }
  auto rest = vad.flush(std::nullopt);
  if (!rest.ok()) return rest.error();
  append(*rest);
  log::info(kTarget, "VAD: Complete! Found {} speech segments", found_count);
  return found_count;
}

}  // namespace

Result<std::vector<SpeechSegment>> detect_speech_with(VadProcessor& vad, std::span<const float> samples,
                                                      const VadProgress& progress) {
  std::vector<SpeechSegment> result;
  auto done = detect_in_blocks(vad, samples, progress, [&](SpeechSegment&& s) { result.push_back(std::move(s)); });
  if (!done) return done.error();
  return result;
}

// Gives positions into the caller's samples instead of copies of the audio. Those positions count
// 16 kHz samples from the processor's start, so vad must be new and made for kVadRate.
Result<std::vector<SpeechRange>> detect_speech_ranges_with(VadProcessor& vad, std::span<const float> samples,
                                                           const VadProgress& progress) {
  vad.count_only();
  std::vector<SpeechRange> result;
  auto done = detect_in_blocks(vad, samples, progress, [&](SpeechSegment&& s) {
    // The zeros flush adds can be counted in the last segment, so ranges are clipped to the input:
    // with 100000 samples, a segment of 4480 from 96000 becomes 4000. The times are passed on
    // unclipped.
    const std::size_t first = std::min<std::uint64_t>(s.first_sample, samples.size());
    const std::size_t count = std::min(s.sample_count, samples.size() - first);
    if (count > 0) result.push_back(SpeechRange{first, count, s.start_ms, s.end_ms, s.confidence});
  });
  if (!done) return done.error();
  return result;
}

Result<std::vector<SpeechRange>> detect_speech_ranges_in_file(std::shared_ptr<const OnnxRuntime> runtime,
                                                              std::span<const float> samples,
                                                              std::uint32_t redemption_ms, const VadProgress& progress,
                                                              const std::filesystem::path& model) {
  auto vad = VadProcessor::create(std::move(runtime), kVadRate, redemption_ms, model);
  if (!vad.ok()) return vad.error();
  return detect_speech_ranges_with(*vad, samples, progress);
}

Result<std::vector<SpeechSegment>> detect_speech_in_file(std::shared_ptr<const OnnxRuntime> runtime,
                                                         std::span<const float> samples, std::uint32_t redemption_ms,
                                                         const VadProgress& progress,
                                                         const std::filesystem::path& model) {
  // Created for kVadRate, so the samples must already be at 16 kHz; nothing is converted on this
  // path.
  auto vad = VadProcessor::create(std::move(runtime), kVadRate, redemption_ms, model);
  if (!vad.ok()) return vad.error();
  return detect_speech_with(*vad, samples, progress);
}

}  // namespace vl::audio
