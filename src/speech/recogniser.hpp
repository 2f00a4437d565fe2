#pragma once
// The one surface every speech recogniser offers its callers, local engine or remote service:
// 16 kHz mono samples in, text with the timing and confidence the recogniser gives out, with the
// language, the prompt, the vocabulary and an abort check chosen per call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::speech {

inline constexpr std::uint32_t kSampleRate = 16000;

// Asked between the steps of a decode, on the decoding thread; true ends the decode with
// kRecognitionAborted. Must not throw and must be quick.
using AbortCheck = std::function<bool()>;
inline constexpr const char* kRecognitionAborted = "Transcription aborted";

struct RecognitionParams {
  // A language code, "auto" (or none) to detect it, "auto-translate" to detect and translate to
  // English. Recognisers of one language ignore it.
  std::optional<std::string> language;
  // Text the decoder is primed with; when none, a recogniser that keeps a prompt of its own (the
  // recording's context and vocabulary) uses that. Recognisers without prompts ignore it.
  std::optional<std::string> prompt;
  // Terms the decoder is steered towards; recognisers that cannot steer ignore them.
  std::vector<std::string> vocabulary;
  // Empty: the call is never aborted.
  AbortCheck should_abort;
};

struct RecognisedWord {
  std::string text;
  double start = 0.0;  // seconds from the start of the samples
};

struct Recognition {
  std::string text;  // as recognised, not trimmed
  std::optional<float> confidence;
  bool partial = false;                // the recogniser expects the text to change with more audio
  std::vector<RecognisedWord> words;  // in spoken order; empty when the recogniser gives no timing
};

// Implementations are safe from any thread and govern their own concurrency; recognise() blocks
// for the whole decode or request, so callers run it on a thread of their own.
class Recogniser {
 public:
  virtual ~Recogniser() = default;

  // Errors are one line of text; an error's code is 0 unless the recogniser documents kinds.
  virtual Result<Recognition> recognise(std::vector<float> samples, const RecognitionParams& params) = 0;
  // Asked each time; a remote service is always loaded.
  virtual bool is_model_loaded() const = 0;
  virtual std::optional<std::string> get_current_model() const = 0;
  // "Whisper (direct)", "Parakeet (direct)" or the service's name.
  virtual std::string display_name() const = 0;
};

}  // namespace vl::speech
