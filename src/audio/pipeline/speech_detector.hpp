#pragma once
// The voice-activity model: Silero's speech probability per 32 ms window at 16 kHz, turned into
// speech start and end transitions with thresholds, padding, a redemption time and a minimum
// speech time. Frames of any size go in; transitions come out on the clock of samples fed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/pipeline/sample_queue.hpp"
#include "support/result.hpp"

namespace vl {
class OnnxRuntime;
}

namespace vl::audio {

inline constexpr std::uint32_t kVadRate = 16000;

struct SpeechDetectorSettings {
  float start_threshold = 0.5f;
  float end_threshold = 0.35f;
  std::uint32_t pre_speech_pad_ms = 300;
  std::uint32_t post_speech_pad_ms = 400;
  std::uint32_t redemption_ms = 400;
  std::uint32_t min_speech_ms = 250;
};

struct VadTransition {
  enum class Kind { SpeechStart, SpeechEnd };
  Kind kind = Kind::SpeechStart;
  double start_ms = 0.0;       // speech start (both kinds)
  double end_ms = 0.0;         // speech end (SpeechEnd only)
  std::vector<float> samples;  // the speech from start to end; empty when no longer held or only counted
  std::size_t held_samples = 0;  // how many samples that speech is; 0 when no longer held
};

// Speech probability of one window of kScoreWindow samples at 16 kHz.
class SpeechScorer {
 public:
  static constexpr std::size_t kScoreWindow = 512;
  virtual ~SpeechScorer() = default;
  virtual Result<float> score(std::span<const float> window) = 0;
};

// How the model's input is levelled: Raised lifts quiet windows towards a fixed peak (the
// detector's way); AsGiven scores the audio unchanged (a reference for measurements).
enum class SileroInput { Raised, AsGiven };

// Silero VAD v5 on `runtime`, which the scorer keeps. Carries the model's recurrent state and the
// tail of the previous window from call to call.
Result<std::unique_ptr<SpeechScorer>> open_silero_scorer(std::shared_ptr<const OnnxRuntime> runtime,
                                                         const std::filesystem::path& model,
                                                         SileroInput input = SileroInput::Raised);

// The model file the application ships in its resource directory.
std::filesystem::path default_silero_model_path();

class SpeechDetector {
 public:
  SpeechDetector(std::unique_ptr<SpeechScorer> scorer, const SpeechDetectorSettings& settings);

  // From now on end events carry the length of the speech, not its samples, and no audio is
  // held: for a caller that keeps the audio itself. Call before the first samples.
  void count_only() { keep_samples_ = false; }

  // Feeds samples at 16 kHz; returns the transitions they completed, in order. A scorer error
  // is returned, and the window it was given is lost.
  Result<std::vector<VadTransition>> process(std::span<const float> frame);

  std::uint64_t samples_fed() const { return fed_; }
  // Where the last window scored as speech (above the start threshold) starts; none before any.
  std::optional<std::uint64_t> last_voiced_window() const { return last_voiced_; }

 private:
  enum class State { Idle, Candidate, Speech };
  void trim_history();
  std::size_t held_count(std::uint64_t from, std::uint64_t to) const;

  std::unique_ptr<SpeechScorer> scorer_;
  SpeechDetectorSettings settings_;
  std::vector<float> window_;      // samples of the window being filled
  std::uint64_t fed_ = 0;          // samples given so far
  std::uint64_t scored_ = 0;       // samples covered by scored windows
  SampleQueue history_;            // audio held for padding and the samples of an end event
  std::uint64_t history_start_ = 0;
  std::uint64_t history_end_ = 0;  // the samples held are [history_start_, history_end_)
  bool keep_samples_ = true;       // false: the history is counted, not held
  bool history_complete_ = true;   // history still reaches back to the speech start
  State state_ = State::Idle;
  std::uint64_t candidate_start_ = 0;
  std::uint64_t speech_start_ = 0;
  std::optional<std::uint64_t> silence_start_;
  std::optional<std::uint64_t> last_voiced_;
};

}  // namespace vl::audio
