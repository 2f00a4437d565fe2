#pragma once
// Partial transcription while the user dictates: the growing capture buffer is cut into stretches
// at pauses, each completed stretch is transcribed once and kept, and (with a Parakeet model
// loaded) the unfinished tail is transcribed now and then for show. The running text goes to the
// overlay window as "dictation-partial".
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

struct DictationCaptureShared;

inline constexpr const char* kDictationPillLabel = "dictation-pill";
inline constexpr const char* kDictationPartialEvent = "dictation-partial";

// Cuts a growing mono stream into stretches at pauses of 500 ms, no stretch shorter than 6 s;
// a stretch that reaches 25 s without such a pause is cut at its quietest 200 ms after 20 s.
class StretchCutter {
 public:
  // Frames are 20 ms of `sample_rate` (at least one sample).
  explicit StretchCutter(std::uint32_t sample_rate);

  void feed(std::span<const float> samples);
  // The next cut, as a sample position counted from the first sample ever fed; none until the
  // current stretch can be cut.
  std::optional<std::uint64_t> next_cut();

  std::uint64_t frame_length() const { return frame_length_; }

 private:
  std::uint64_t frame_length_;
  std::vector<float> pending_;
  std::vector<float> levels_;
  std::uint64_t start_frame_ = 0;
};

// Cut positions within `samples` (ascending, relative to its first sample); empty for 25 s of
// audio or less.
std::vector<std::uint64_t> split_at_pauses(std::span<const float> samples, std::uint32_t sample_rate);

// The texts trimmed of Unicode white space, the empty ones dropped, joined with single spaces.
std::string join_stretch_texts(const std::vector<std::string>& texts);

// True when some window of `frame_length` samples (the last may be shorter) has an RMS of at
// least 0.003. Empty audio has no speech.
bool has_dictation_speech(std::span<const float> samples, std::uint64_t frame_length);

struct IncrementalTranscriptionResult {
  std::vector<std::string> texts;       // completed stretches' transcripts, as the engine gave them
  std::uint64_t committed_samples = 0;  // at the buffer's own rate
  bool failed = false;                  // a completed stretch failed: texts and position are unusable
};

// Samples at 16 kHz, vocabulary, language, vocabulary boost → text or error text.
using DictationTranscribe = std::function<Result<std::string>(std::vector<float> samples,
                                                              const std::vector<std::string>& vocabulary,
                                                              const std::string& language, bool vocabulary_boost)>;

// What the partial transcriber reaches outside itself; the composition root fills it.
struct PartialTranscriptionHooks {
  DictationTranscribe transcribe;              // transcribe_dictation_audio
  std::function<bool()> parakeet_model_loaded;  // a Parakeet engine holds a loaded model
  std::function<void(shell::App&)> compact_pill;  // compact_dictation_pill
};

struct IncrementalTranscriptionHandle {
  rt::CancelToken stop;  // cancel to ask the task to end
  std::future<IncrementalTranscriptionResult> task;
};

// Runs the partial transcription tasks on threads it owns; the composition root builds one with
// the dictation generation counter. Safe from any thread.
class IncrementalTranscriber {
 public:
  IncrementalTranscriber(PartialTranscriptionHooks hooks, const std::atomic<std::uint64_t>& generation,
                         rt::Clock& clock = rt::default_clock());
  // shutdown().
  ~IncrementalTranscriber();
  IncrementalTranscriber(const IncrementalTranscriber&) = delete;
  IncrementalTranscriber& operator=(const IncrementalTranscriber&) = delete;

  // Starts the task for one take and returns at once. `generation` is the take's generation; the
  // task ends at its next turn once the counter differs. After shutdown() the task's result is
  // empty at once.
  IncrementalTranscriptionHandle start_incremental_transcription(shell::App& app, std::vector<std::string> vocabulary,
                                                                 std::string language,
                                                                 std::shared_ptr<DictationCaptureShared> capture,
                                                                 bool vocabulary_boost, std::uint64_t generation);

  // Stops every task and joins its thread. Idempotent.
  void shutdown();

  const PartialTranscriptionHooks& hooks() const { return hooks_; }

 private:
  const PartialTranscriptionHooks hooks_;
  const std::atomic<std::uint64_t>& generation_;
  rt::Clock& clock_;
  rt::ThreadGroup threads_;
};

// The task's loop, on the calling thread, until `stop`, a generation change, a failed stretch,
// or at once when the capture has no sample rate.
struct IncrementalInputs {
  shell::App* app = nullptr;
  std::vector<std::string> vocabulary;
  std::string language;
  std::shared_ptr<DictationCaptureShared> capture;
  bool vocabulary_boost = false;
  std::uint64_t generation = 0;
};
IncrementalTranscriptionResult incremental_transcription_task(const IncrementalInputs& inputs,
                                                              const PartialTranscriptionHooks& hooks,
                                                              const std::atomic<std::uint64_t>& generation,
                                                              const rt::CancelToken& stop, rt::Clock& clock);

}  // namespace vl::dictation
