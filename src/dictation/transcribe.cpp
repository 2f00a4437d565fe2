/*
 * Turns recorded samples into text with whichever speech engine is loaded. The model is loaded on
 * first need, then the Parakeet slot is tried before the Whisper slot, and an engine's error goes
 * back with a prefix naming it and its code kept. dictation_transcriber wraps this as a callable
 * for the session.
 */
#include "dictation/transcribe.hpp"

#include <optional>
#include <string_view>

#include "dictation/model.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::dictation {
namespace {

constexpr std::string_view kParakeetFailed = "Parakeet transcription failed: ";
constexpr std::string_view kWhisperFailed = "Whisper transcription failed: ";

// The engine already prefixes a failed plain decode; the prefix stands once.
Error parakeet_failure(const Error& error) {
  if (std::string_view(error.message).starts_with(kParakeetFailed)) return error;
  return Error(std::string(kParakeetFailed) + error.message, error.code);
}

}  // namespace

Result<std::string> transcribe_dictation_audio(DictationModel& model, std::vector<float> samples,
                                               const std::vector<std::string>& vocabulary,
                                               const std::string& language, bool vocabulary_boost) {
  // Having no value leaves the engine without a fixed language.
  const std::optional<std::string> engine_language =
      language == "auto" ? std::nullopt : std::optional<std::string>(language);

  if (!model.is_dictation_model_loaded()) {
    auto load = model.load_dictation_model();
    if (!load) return load.error();
    // A load can succeed as a call and still leave nothing loaded, which gets its own message.
    if (!load->loaded) return fail(kNoSpeechModelInstalled);
  }

  // Only the slots decide: a loaded Parakeet model wins over a loaded Whisper model.
  if (auto parakeet = model.current_parakeet_engine(); parakeet && parakeet->is_model_loaded()) {
    // With the boost off, Parakeet gets an empty list. Whisper is given no vocabulary in either
    // case.
    const std::vector<std::string> no_terms;
    auto text = parakeet->transcribe_audio_with_vocabulary(std::move(samples), engine_language,
                                                           vocabulary_boost ? vocabulary : no_terms);
    if (!text) return parakeet_failure(text.error());
    return text;
  }
  // The samples are still intact here, because the Parakeet branch moves them only when it is
  // taken and then always returns.
  if (auto whisper = model.current_whisper_engine(); whisper && whisper->is_model_loaded()) {
    auto text = whisper->transcribe_audio(std::move(samples), engine_language);
    if (!text) return Error(std::string(kWhisperFailed) + text.error_text(), text.error().code);
    return text;
  }
  // Reached when neither slot holds a loaded engine, even though the model had just been reported
  // as loaded.
  return fail(kSpeechModelUnloaded);
}

DictationTranscriber dictation_transcriber(std::shared_ptr<DictationModel> model) {
  // The callable shares ownership, so the model lives at least as long as any copy of it.
  return [model = std::move(model)](std::vector<float> samples, const std::vector<std::string>& vocabulary,
                                    const std::string& language, bool vocabulary_boost) {
    return transcribe_dictation_audio(*model, std::move(samples), vocabulary, language, vocabulary_boost);
  };
}

}  // namespace vl::dictation
