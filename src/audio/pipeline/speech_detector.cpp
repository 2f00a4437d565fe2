#include "audio/pipeline/speech_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "support/onnx_runtime.hpp"
#include "support/paths.hpp"

namespace vl::audio {
namespace {

constexpr std::uint64_t kSamplesPerMs = kVadRate / 1000;
// Beyond this much held speech the end event carries no samples, and the caller uses its own copy.
constexpr std::uint64_t kMaxHeldSamples = 120ull * kVadRate;

// Silero scores quiet speech far lower than the same speech played louder: phrases peaking
// below about -30 dBFS stay under the start threshold. The microphone's loudness normaliser can
// take speech down there, as its gain follows the loudness of everything heard since the start of
// the recording. So the model sees each window raised towards a fixed peak, by at most kMaxRaise,
// measured as the loudest window of the last half second so that the gain does not pump within a
// word. Only the model's input is raised; the audio of the segments is left as it came.
class InputLevel {
 public:
  float gain(std::span<const float> window) {
    float peak = 0.0f;
    for (float v : window) peak = std::max(peak, std::abs(v));
    peaks_[next_] = peak;
    next_ = (next_ + 1) % peaks_.size();
    const float level = *std::max_element(peaks_.begin(), peaks_.end());
    return std::clamp(kTargetPeak / std::max(level, 1e-9f), 1.0f, kMaxRaise);
  }

 private:
  static constexpr float kTargetPeak = 0.25f;  // -12 dBFS
  static constexpr float kMaxRaise = 10.0f;    // +20 dB: a raised noise floor must not read as speech
  std::array<float, 16> peaks_{};              // 16 windows of 32 ms
  std::size_t next_ = 0;
};

class SileroScorer final : public SpeechScorer {
 public:
  SileroScorer(ort::Session session, SileroInput input) : session_(std::move(session)), input_(input) {
    inputs_.emplace_back("input", ort::Tensor::floats({1, 0}, {}));
    inputs_.emplace_back("state", ort::Tensor::floats({2, 1, 128}, std::vector<float>(2 * 128, 0.0f)));
    inputs_.emplace_back("sr", ort::Tensor::int64s({}, {kVadRate}));
  }

  Result<float> score(std::span<const float> window) override {
    // The model's inputs are kept from call to call and refilled in place.
    ort::Tensor& audio = inputs_[0].second;
    auto& input = std::get<std::vector<float>>(audio.data);
    input.assign(context_.begin(), context_.end());
    input.insert(input.end(), window.begin(), window.end());
    audio.shape[1] = static_cast<int64_t>(input.size());
    std::copy(input.end() - kContext, input.end(), context_.begin());
    if (input_ == SileroInput::Raised) {
      const float gain = level_.gain(window);
      for (float& v : input) v *= gain;
    }
    auto out = session_.run(inputs_, outputs_);
    if (!out.ok()) return out.error();
    const auto* prob = out->at(0).as_floats();
    auto* state = std::get_if<std::vector<float>>(&out->at(1).data);
    auto& kept = std::get<std::vector<float>>(inputs_[1].second.data);
    if (!prob || prob->empty() || !state || state->size() != kept.size())
      return fail("unexpected output shape from the voice-activity model");
    kept.swap(*state);
    return prob->front();
  }

 private:
  static constexpr std::size_t kContext = 64;
  ort::Session session_;
  SileroInput input_;
  InputLevel level_;
  std::vector<std::pair<std::string, ort::Tensor>> inputs_;  // input, state (the recurrent state), sr
  const std::vector<std::string> outputs_ = {"output", "stateN"};
  std::array<float, kContext> context_{};  // as given, before the gain
};

}  // namespace

Result<std::unique_ptr<SpeechScorer>> open_silero_scorer(std::shared_ptr<const OnnxRuntime> runtime,
                                                         const std::filesystem::path& model, SileroInput input) {
  auto session = ort::Session::open(std::move(runtime), model, ort::SessionOptions{1, 1});
  if (!session.ok()) return session.error();
  return std::unique_ptr<SpeechScorer>(std::make_unique<SileroScorer>(std::move(session).value(), input));
}

std::filesystem::path default_silero_model_path() {
  return paths::resource_dir() / "models" / "silero_vad_v5.onnx";
}

SpeechDetector::SpeechDetector(std::unique_ptr<SpeechScorer> scorer, const SpeechDetectorSettings& settings)
    : scorer_(std::move(scorer)), settings_(settings) {
  window_.reserve(SpeechScorer::kScoreWindow);
}

std::size_t SpeechDetector::held_count(std::uint64_t from, std::uint64_t to) const {
  if (!history_complete_ || from < history_start_ || to <= from) return 0;
  return static_cast<std::size_t>(std::min(to, history_end_) - from);
}

void SpeechDetector::trim_history() {
  const std::uint64_t pad = settings_.pre_speech_pad_ms * kSamplesPerMs;
  std::uint64_t keep_from = fed_ > pad + SpeechScorer::kScoreWindow ? fed_ - pad - SpeechScorer::kScoreWindow : 0;
  if (state_ == State::Candidate) keep_from = std::min(keep_from, candidate_start_ > pad ? candidate_start_ - pad : 0);
  if (state_ == State::Speech) {
    keep_from = std::min(keep_from, speech_start_);
    if (fed_ - keep_from > kMaxHeldSamples) {
      keep_from = fed_ - kMaxHeldSamples;
      history_complete_ = false;
    }
  }
  if (history_start_ < keep_from) {
    const std::uint64_t drop = std::min(keep_from, history_end_) - history_start_;
    if (keep_samples_) history_.drop_front(drop);
    history_start_ += drop;
  }
}

Result<std::vector<VadTransition>> SpeechDetector::process(std::span<const float> frame) {
  std::vector<VadTransition> transitions;
  if (keep_samples_) history_.append(frame);
  history_end_ += frame.size();
  for (std::size_t at = 0; at < frame.size();) {
    const std::size_t take = std::min(frame.size() - at, SpeechScorer::kScoreWindow - window_.size());
    window_.insert(window_.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                   frame.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    fed_ += take;
    if (window_.size() < SpeechScorer::kScoreWindow) continue;

    const std::uint64_t window_start = scored_;
    scored_ += window_.size();
    auto probability = scorer_->score(window_);
    window_.clear();
    if (!probability.ok()) return probability.error();
    const float p = *probability;
    if (p > settings_.start_threshold) last_voiced_ = window_start;

    if (state_ == State::Idle) {
      if (p > settings_.start_threshold) {
        state_ = State::Candidate;
        candidate_start_ = window_start;
        silence_start_.reset();
      }
      continue;
    }
    // Between the two thresholds a silence run neither starts nor ends.
    if (p > settings_.start_threshold) {
      silence_start_.reset();
    } else if (p < settings_.end_threshold && !silence_start_) {
      silence_start_ = window_start;
    }
    const bool redeemed_out =
        silence_start_ && scored_ - *silence_start_ >= settings_.redemption_ms * kSamplesPerMs;

    if (state_ == State::Candidate) {
      if (redeemed_out) {
        state_ = State::Idle;  // too short to count as speech
        silence_start_.reset();
      } else if (!silence_start_ && scored_ - candidate_start_ > settings_.min_speech_ms * kSamplesPerMs) {
        const std::uint64_t pad = settings_.pre_speech_pad_ms * kSamplesPerMs;
        speech_start_ = std::max(candidate_start_ > pad ? candidate_start_ - pad : 0, history_start_);
        state_ = State::Speech;
        history_complete_ = true;
        VadTransition t;
        t.kind = VadTransition::Kind::SpeechStart;
        t.start_ms = static_cast<double>(speech_start_) / kSamplesPerMs;
        transitions.push_back(std::move(t));
      }
      continue;
    }
    if (redeemed_out) {
      const std::uint64_t end =
          std::min(*silence_start_ + settings_.post_speech_pad_ms * kSamplesPerMs, history_end_);
      VadTransition t;
      t.kind = VadTransition::Kind::SpeechEnd;
      t.start_ms = static_cast<double>(speech_start_) / kSamplesPerMs;
      t.end_ms = static_cast<double>(end) / kSamplesPerMs;
      t.held_samples = held_count(speech_start_, end);
      if (keep_samples_ && t.held_samples > 0) {
        const float* first = history_.data() + (speech_start_ - history_start_);
        t.samples.assign(first, first + t.held_samples);
      }
      transitions.push_back(std::move(t));
      state_ = State::Idle;
      silence_start_.reset();
    }
  }
  trim_history();
  return transitions;
}

}  // namespace vl::audio
