#pragma once
// One stretch of dictated audio to text with the local speech engines: a model is loaded first
// when none is, then the Parakeet engine is used when it has a model, else the Whisper engine.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::dictation {

class DictationModel;

inline constexpr const char* kNoSpeechModelInstalled =
    "No speech model is installed. Choose Apple on-device speech in dictation preferences on a supported Mac, "
    "or download a model in AI Models.";
inline constexpr const char* kSpeechModelUnloaded = "The speech model was unloaded. Try again.";

// `samples`: 16 kHz mono, consumed. `language`: "auto" (exactly) lets the engine choose; any
// other text, also an empty one, is passed on as it is. `vocabulary` reaches only the Parakeet
// engine and only with `vocabulary_boost` set. Answers the engine's text untouched, or an error
// text: the loader's, kNoSpeechModelInstalled, kSpeechModelUnloaded, or the engine's after
// "Parakeet transcription failed: " / "Whisper transcription failed: ". Logs no failure. Blocks
// for the load and the decode, on the calling thread: never call it on a thread that answers
// commands. Safe from several threads at once.
Result<std::string> transcribe_dictation_audio(DictationModel& model, std::vector<float> samples,
                                               const std::vector<std::string>& vocabulary,
                                               const std::string& language, bool vocabulary_boost);

// transcribe_dictation_audio() as a callable, for the parts that are handed one (the session's
// finish, the partial transcriber). The arguments are those above, without the model.
using DictationTranscriber = std::function<Result<std::string>(
    std::vector<float> samples, const std::vector<std::string>& vocabulary, const std::string& language,
    bool vocabulary_boost)>;
// Keeps `model` alive for as long as the callable lives.
DictationTranscriber dictation_transcriber(std::shared_ptr<DictationModel> model);

}  // namespace vl::dictation
