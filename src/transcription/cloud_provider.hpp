#pragma once
// Remote speech-to-text: the interface the transcription engine reaches a cloud service through,
// and its one implementation, a user-configured endpoint in the "openai" style (multipart upload
// to <endpoint>/audio/transcriptions, or to the endpoint as it stands when it already names the
// operation: "/audio/transcriptions" or a speech server's own "/inference") or the "deepgram"
// style (the WAV file as the body of <endpoint>/v1/listen). API keys and header values never
// appear in error texts or logs.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcription/transcript_update.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "speech/recogniser.hpp"
#include "support/result.hpp"

namespace vl::transcription {

// A stretch of the sent audio the service transcribed on its own.
struct TimedText {
  std::string text;  // as returned, not trimmed
  double start = 0.0, end = 0.0;  // seconds from the start of the sent samples
};

// The result of one provider call.
struct TranscriptResult {
  std::string text;                                 // as the service returned it, not trimmed
  std::vector<std::pair<std::string, double>> words;  // (word, start in seconds from segment start)
  std::optional<float> confidence;
  bool is_partial = false;
  // The service's own segments in spoken order; empty when it gave none (or was not asked).
  std::vector<TimedText> segments;
};

// A remote transcription service, also a speech::Recogniser (the language of the call is sent and
// its abort check can end the request under way; the prompt and the vocabulary are not used).
// Implementations are immutable after creation (but for what a service was found to refuse) and
// safe to call from several threads at once; calls block, so run them on a blocking pool. Errors carry a TranscriptionError kind.
class TranscriptionProvider : public speech::Recogniser {
 public:
  // One segment of 16 kHz mono samples; `language` is a code, "auto" or none. `abort`, polled
  // while the request runs, abandons it when it answers true.
  virtual Result<TranscriptResult> transcribe(std::vector<float> samples, std::optional<std::string> language,
                                              const speech::AbortCheck& abort = {}) = 0;
  // The same, also asking the service for its own timed segments where it can give them; one
  // that cannot answers as transcribe() does.
  virtual Result<TranscriptResult> transcribe_timed(std::vector<float> samples, std::optional<std::string> language,
                                                    const speech::AbortCheck& abort = {}) {
    return transcribe(std::move(samples), std::move(language), abort);
  }
  virtual std::string_view provider_name() const = 0;

  Result<speech::Recognition> recognise(std::vector<float> samples, const speech::RecognitionParams& params) final;
  std::string display_name() const final { return std::string(provider_name()); }
};

// Checks the stored custom endpoint settings before a provider is made from them: one of
// "Endpoint URL is required", "Endpoint must start with http:// or https://",
// "Unknown protocol '{}'. Use 'openai' or 'deepgram'.". Sends nothing.
Status validate_endpoint_url(const database::CustomTranscriptConfig& config);

class CustomTranscriptionProvider final : public TranscriptionProvider {
 public:
  static constexpr std::size_t kMinSamples = 4800;  // 0.3 s
  static constexpr float kSilencePeak = 0.002f;
  static constexpr std::chrono::milliseconds kTimeout{120'000};
  // A service that stops for this long in the middle of its answer's body is given up. Before the
  // body there is nothing to stall between: a speech server sends its answer once it is written.
  static constexpr std::chrono::milliseconds kStallTimeout{30'000};

  // The whole time one request may take for `samples` of 16 kHz audio: `timeout` and a twelfth of
  // it more for each second of audio (120 s, and 10 s a second: about 6 minutes for 25 s), as a
  // slow server takes longer for a longer piece.
  static std::chrono::milliseconds answer_limit(std::size_t samples, std::chrono::milliseconds timeout = kTimeout);

  // `timeout` is the base of answer_limit(); tests shorten it and the stall limit.
  explicit CustomTranscriptionProvider(database::CustomTranscriptConfig config,
                                       std::chrono::milliseconds timeout = kTimeout,
                                       std::chrono::milliseconds stall = kStallTimeout);

  // At most one request, never retried. A segment under 4800 samples gives audio_too_short
  // {n, 4800}, one with a peak below 0.002 silent_audio, both without a request; every failure of
  // the exchange gives EngineFailed with "Request failed: {}", "Failed to read response: {}",
  // "HTTP {status} from {url}: {first 300 characters of the body}" or "Invalid JSON response: {}",
  // and the service's Fault. A request is given up after answer_limit(), or when its body stops
  // for kStallTimeout.
  Result<TranscriptResult> transcribe(std::vector<float> samples, std::optional<std::string> language,
                                      const speech::AbortCheck& abort = {}) override;
  // "openai" style: asks for response_format "verbose_json" and gives its "segments"; a service
  // that refuses that format with HTTP 400 or 422 is asked again with "json", and from then on
  // this provider asks it with "json" only. "deepgram" style: as transcribe().
  Result<TranscriptResult> transcribe_timed(std::vector<float> samples, std::optional<std::string> language,
                                            const speech::AbortCheck& abort = {}) override;
  // Always true: there is nothing to load.
  bool is_model_loaded() const override { return true; }
  // The configured model when it is not blank; sent and answered as stored.
  std::optional<std::string> get_current_model() const override;
  std::string_view provider_name() const override { return "Custom endpoint"; }

  // The address an "openai" style request goes to: the endpoint without trailing "/" when its
  // path already ends in "/audio/transcriptions" or "/inference", else with
  // "/audio/transcriptions" appended.
  static std::string openai_style_url(std::string_view endpoint);
  // True when that address is the speech server's own "/inference" form.
  static bool is_inference_form(std::string_view endpoint);

  // The language sent for `language`: trimmed and lower-cased when it is then 2 or 3 ASCII
  // letters; none otherwise ("auto", "en-US", "", none).
  static std::optional<std::string> language_to_send(const std::optional<std::string>& language);

 private:
  Result<TranscriptResult> exchange(std::vector<float> samples, std::optional<std::string> language,
                                    const speech::AbortCheck& abort, bool timed);

  database::CustomTranscriptConfig config_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds stall_;
  std::atomic<bool> verbose_refused_{false};
};

}  // namespace vl::transcription
