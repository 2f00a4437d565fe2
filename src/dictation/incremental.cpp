/*
 * Transcribes a recording while it is still running, in stretches cut at pauses. The cutter
 * reduces samples to one level per 20 ms frame and reports cuts as sample positions from the start
 * of the recording. The task loop transcribes the audio between the last commit and each new cut
 * and keeps that text, while the unfinished tail is transcribed only for display. Its result pairs
 * the kept texts with the position up to which the audio has been dealt with. The transcriber
 * class runs this loop on a thread and delivers the result through a future.
 */
#include "dictation/incremental.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dictation/capture.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "app_lib::dictation::incremental";

constexpr auto kTurnPause = 50ms;
constexpr float kSpeechRms = 0.003f;
// The frame counts from here on are in 20 ms units: 300 is 6 s, 25 is half a second, 1,250 is 25 s
// and 1,000 is 20 s.
constexpr std::uint64_t kShortestStretchFrames = 300;
constexpr std::uint64_t kPauseFrames = 25;
constexpr std::uint64_t kScanFrames = 1250;
constexpr std::uint64_t kForcedFrom = 1000;
constexpr std::uint64_t kForcedRun = 10;
constexpr std::uint64_t kForcedStarts = 240;  // runs starting at 1,000 .. 1,239
constexpr std::uint64_t kTentativeWindowSeconds = 12;

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Stops at 0 where unsigned subtraction would wrap, as when less audio exists than the tentative
// window spans.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void show_partial(shell::App* app, const PartialTranscriptionHooks& hooks, const std::string& text) {
  if (text.empty() || app == nullptr) return;
  if (hooks.compact_pill) hooks.compact_pill(*app);
  app->emit_to(kDictationPillLabel, kDictationPartialEvent, nlohmann::json(text));
}

}  // namespace

// A fiftieth of a second, so 320 samples at 16,000 Hz. The minimum of 1 matters because a zero
// length would keep the loop in `feed` from ending.
StretchCutter::StretchCutter(std::uint32_t sample_rate) : frame_length_(std::max<std::uint64_t>(sample_rate / 50, 1)) {}

// Samples short of a full frame wait in `pending_`, so the levels do not depend on how the audio
// is split over calls. With 320-sample frames, 1,000 samples give three levels and carry 40 over.
void StretchCutter::feed(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (pending_.size() - at >= frame_length_) {
    levels_.push_back(rms(std::span<const float>(pending_).subspan(at, frame_length_)));
    at += frame_length_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Looks only at levels since the previous cut and moves `start_frame_` on with each success, so
// repeated calls give rising positions. None means that more audio is needed.
std::optional<std::uint64_t> StretchCutter::next_cut() {
  const std::uint64_t d = levels_.size() - start_frame_;
  if (d < kShortestStretchFrames) return std::nullopt;
  const auto first = levels_.begin() + static_cast<std::ptrdiff_t>(start_frame_);
  std::vector<float> sorted(first, levels_.end());
  std::sort(sorted.begin(), sorted.end());
  // Three times the 10th-percentile level adapts to background noise: 0.001 gives 0.003. The clamp
  // keeps digital silence from giving a threshold of 0, which no level could be below, and
  // continuous loud sound from counting as a pause.
  const float threshold = std::clamp(3.0f * sorted[d / 10], 0.0015f, 0.02f);

  std::optional<std::uint64_t> cut;
  std::uint64_t run = 0;
  const std::uint64_t scan = std::min(d, kScanFrames);
  for (std::uint64_t i = 0; i < scan; ++i) {
    run = first[static_cast<std::ptrdiff_t>(i)] < threshold ? run + 1 : 0;
    // A pause needs 25 quiet frames in a row, and the cut falls near its middle. Quiet from frame
    // 400 completes the run at 424 and cuts at 413. The lower bound on `i` keeps the stretch at
    // 300 frames or more.
    if (run >= kPauseFrames && i >= kShortestStretchFrames + 11) {
      cut = i - 11;
      break;
    }
  }
  if (!cut) {
    // Without a pause the stretch may grow to 25 s. Then the quietest run of 10 frames starting
    // from 20 s on is cut in its middle; equal sums keep the earliest. The last run reads up to
    // frame 1,248, within the 1,250 available.
    if (d < kScanFrames) return std::nullopt;
    double best = 0.0;
    std::uint64_t best_start = kForcedFrom;
    for (std::uint64_t s = kForcedFrom; s < kForcedFrom + kForcedStarts; ++s) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < kForcedRun; ++k) sum += first[static_cast<std::ptrdiff_t>(s + k)];
      if (s == kForcedFrom || sum < best) {
        best = sum;
        best_start = s;
      }
    }
    cut = best_start + 5;
  }
  start_frame_ += *cut;
  return start_frame_ * frame_length_;
}

std::vector<std::uint64_t> split_at_pauses(std::span<const float> samples, std::uint32_t sample_rate) {
  std::vector<std::uint64_t> cuts;
  // Audio of 25 s or less stays whole even if it has pauses; at 16,000 Hz that is up to 400,000
  // samples.
  if (static_cast<std::uint64_t>(samples.size()) * 1000 <= static_cast<std::uint64_t>(sample_rate) * 25000) return cuts;
  StretchCutter cutter(sample_rate);
  // The end of the audio is not listed as a cut, so callers must treat what follows the last one
  // as a stretch too.
  cutter.feed(samples);
  while (auto cut = cutter.next_cut()) cuts.push_back(*cut);
  return cuts;
}

std::string join_stretch_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    const std::string_view trimmed = text::trim(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(trimmed);
  }
  return out;
}

// One loud enough frame suffices, so a short word is not averaged away by the silence around it.
// The last frame may be shorter than the rest.
bool has_dictation_speech(std::span<const float> samples, std::uint64_t frame_length) {
  frame_length = std::max<std::uint64_t>(frame_length, 1);
  for (std::size_t at = 0; at < samples.size(); at += frame_length) {
    const std::size_t len = std::min<std::size_t>(frame_length, samples.size() - at);
    if (rms(samples.subspan(at, len)) >= kSpeechRms) return true;
  }
  return false;
}

IncrementalTranscriptionResult incremental_transcription_task(const IncrementalInputs& inputs,
                                                              const PartialTranscriptionHooks& hooks,
                                                              const std::atomic<std::uint64_t>& generation,
                                                              const rt::CancelToken& stop, rt::Clock& clock) {
  IncrementalTranscriptionResult result;
  if (!inputs.capture) return result;
  DictationCaptureShared& capture = *inputs.capture;
  const std::optional<std::uint32_t> buffer_rate = buffer_sample_rate(capture);
  if (!buffer_rate || *buffer_rate == 0) return result;
  const std::uint64_t rate = *buffer_rate;

  // Resampling happens here, piece by piece, so the positions and counts in the loop below are all
  // in samples at the buffer's own rate.
  auto transcribe = [&](std::span<const float> audio, const std::vector<std::string>& vocabulary,
                        bool boost) -> Result<std::string> {
    auto at_16k = resample_dictation_audio(audio, *buffer_rate);
    if (!at_16k) return at_16k.error();
    if (!hooks.transcribe) return fail("Dictation transcription is not available");
    return hooks.transcribe(std::move(at_16k).value(), vocabulary, inputs.language, boost);
  };

  StretchCutter cutter(*buffer_rate);
  std::uint64_t committed = 0, last_pass = 0, wait = rate, fed = 0;
  auto& texts = result.texts;
  const std::vector<std::string> no_vocabulary;

  for (;;) {
    // Cancellation or a newer generation ends the loop normally: texts committed so far are still
    // returned.
    if (stop.is_cancelled() || generation.load() != inputs.generation) break;
    const std::uint64_t n = buffered_sample_count(capture);
    if (n > fed) {
      cutter.feed(copy_buffered_samples(capture, fed, n));
      fed = n;
    }
    if (auto cut = cutter.next_cut()) {
      const std::vector<float> stretch = copy_buffered_samples(capture, committed, *cut);
      if (has_dictation_speech(stretch, cutter.frame_length())) {
        auto text = transcribe(stretch, inputs.vocabulary, inputs.vocabulary_boost);
        if (!text) {
          log::warn(kTarget, "Dictation: background transcription failed: {}", text.error_text());
          // `committed` still points to the start of the failed stretch, so the reported position
          // covers only what came before it.
          result.committed_samples = committed;
          result.failed = true;
          return result;
        }
        texts.push_back(std::move(text).value());
      }
      // A stretch without speech adds no text but is committed all the same, so it is not looked
      // at again.
      committed = *cut;
      last_pass = *cut;
      show_partial(inputs.app, hooks, join_stretch_texts(texts));
      // Skips the pause and the tentative pass, so that waiting cuts are worked off first.
      continue;
    }

    // A tentative pass needs enough new audio since the last one, at least 1 s uncommitted and a
    // model that is already loaded.
    if (minus_or_zero(n, last_pass) >= wait && minus_or_zero(n, committed) >= rate && hooks.parakeet_model_loaded &&
        hooks.parakeet_model_loaded()) {
      // Limiting the tail to 12 s bounds the cost of a pass. At 16,000 Hz with 320,000 samples and
      // nothing committed, it starts at 128,000.
      const std::uint64_t start = std::max(committed, minus_or_zero(n, kTentativeWindowSeconds * rate));
      const std::vector<float> tail = copy_buffered_samples(capture, start, n);
      last_pass = n;
      if (has_dictation_speech(tail, cutter.frame_length())) {
        const auto began = clock.now();
        auto text = transcribe(tail, no_vocabulary, false);
        if (text && !stop.is_cancelled()) {
          // The tentative text goes into a copy, so it never reaches the result; a failed pass
          // just shows nothing.
          std::vector<std::string> shown = texts;
          shown.push_back(*text);
          show_partial(inputs.app, hooks, join_stretch_texts(shown));
        }
        const auto ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began).count()));
        // The next pass waits for four times as much audio as this one took to transcribe, and at
        // least 1 s. At 16,000 Hz, 600 ms gives 38,400 samples, or 2.4 s.
        wait = std::max(rate, rate * ms / 250);
      }
    }
    clock.sleep_for(kTurnPause, &stop);
  }
  result.committed_samples = committed;
  return result;
}

IncrementalTranscriber::IncrementalTranscriber(PartialTranscriptionHooks hooks,
                                               const std::atomic<std::uint64_t>& generation, rt::Clock& clock)
    : hooks_(std::move(hooks)), generation_(generation), clock_(clock) {}

IncrementalTranscriber::~IncrementalTranscriber() { shutdown(); }

void IncrementalTranscriber::shutdown() { threads_.stop(); }

IncrementalTranscriptionHandle IncrementalTranscriber::start_incremental_transcription(
    shell::App& app, std::vector<std::string> vocabulary, std::string language,
    std::shared_ptr<DictationCaptureShared> capture, bool vocabulary_boost, std::uint64_t generation) {
  IncrementalTranscriptionHandle handle;
  auto promise = std::make_shared<std::promise<IncrementalTranscriptionResult>>();
  handle.task = promise->get_future();
  IncrementalInputs inputs{&app, std::move(vocabulary), std::move(language), std::move(capture), vocabulary_boost,
                           generation};
  const bool started = threads_.start([this, inputs = std::move(inputs), stop = handle.stop,
                                       promise](std::stop_token token) {
    // Forwards the thread's stop request to the handle's token, so the loop has a single token to
    // watch for both.
    std::stop_callback on_stop(token, [stop] { stop.cancel(); });
    IncrementalTranscriptionResult result;
    // An exception becomes a failed result without texts, so the future still receives a value.
    try {
      result = incremental_transcription_task(inputs, hooks_, generation_, stop, clock_);
    } catch (const std::exception& e) {
      log::warn(kTarget, "Dictation: background transcription failed: {}", e.what());
      result.failed = true;
    }
    promise->set_value(std::move(result));
  });
  // The promise is shared with the thread function, so it can be fulfilled here with an empty
  // result when no thread starts.
  if (!started) promise->set_value({});
  return handle;
}

}  // namespace vl::dictation
