/*
 * Turns audio samples into text by joining the prompt state, which picks the language and prompt,
 * to the decoder, which runs the model. Both kinds of transcription go through decode(), which
 * feeds a detected language back to the prompt state so that later auto calls can use it.
 * transcribe_audio() adds numbering and logging through a callback that the decoder is handed,
 * while the confidence variants pass no callback and leave the counter and the short-audio flags
 * untouched.
 */
#include <utility>

#include "support/log.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {

Result<Decoded> WhisperEngine::decode(const std::vector<float>& samples, const speech::RecognitionParams& params,
                                      const std::function<void(double)>& before_decode) {
  // Taken from the caller's own setting, not from the resolved choice: "" and "auto-translate"
  // cast no vote, and neither does an explicit code such as "de".
  const bool auto_call = !params.language || *params.language == "auto";
  const LanguageChoice choice = prompt_.effective_language(params.language);
  DecodeRequest request{choice.language, choice.translate, params.prompt ? params.prompt : prompt_.initial_prompt(),
                        params.should_abort};
  auto decoded = decoder_.decode(samples, request, before_decode);
  // A failed decode casts no vote. A null code tells the prompt state that nothing was detected.
  // The duration is in seconds: 48000 samples at 16 kHz count as 3.0.
  if (decoded && auto_call)
    prompt_.vote_language(static_cast<double>(samples.size()) / speech::kSampleRate,
                          decoded->detected_language ? decoded->detected_language->c_str() : nullptr);
  return decoded;
}

Result<std::string> WhisperEngine::transcribe_audio(std::vector<float> samples, std::optional<std::string> language,
                                                    const AbortCheck& should_abort) {
  std::uint64_t number = 0;
  double seconds = 0;
  // Captures locals by reference, so it must not be kept beyond this call. It hands back the
  // number and duration that the result logging below needs.
  auto before = [&](double duration) {
    seconds = duration;
    bool may_log_start = true;
    bool warn = false;
    if (duration < 1.0) {
      // Read before the flag is set below, so the first short clip of a run may still log its
      // start and the following ones may not.
      const bool was_short = short_audio_mode_.get();
      // exchange returns the old value, so one call per run of short clips gets true. Clips of
      // 0.4, 0.6, 2.0 and 0.5 s warn on the first and the last, because the 2.0 s clip resets the
      // flag.
      warn = short_audio_warned_.write([](bool& warned) { return !std::exchange(warned, true); });
      may_log_start = !was_short;
      short_audio_mode_.set(true);
    } else {
      if (short_audio_mode_.get()) {
        log::info(kEngineTarget, "Audio duration normalized, resuming transcription");
        short_audio_warned_.set(false);
      }
      short_audio_mode_.set(false);
    }
    if (warn)
      log::warn(kEngineTarget,
                "Audio duration is short ({:.1f}s < 1.0s). Consider padding the input audio with silence. Further "
                "short audio warnings will be suppressed.",
                duration);
    // Increment and read are one write, so simultaneous calls get different numbers. A decode that
    // fails afterwards keeps its number.
    number = transcription_count_.write([](std::uint64_t& n) { return ++n; });
    // At 3 s, #20 is logged and #21 is not; at 12 s both are.
    if (may_log_start && (number % 10 == 0 || duration > 10.0))
      log::info(kEngineTarget, "Starting transcription #{} of {} samples ({:.1f}s duration)", number, samples.size(),
                duration);
  };
  speech::RecognitionParams params;
  params.language = std::move(language);
  params.should_abort = should_abort;
  auto decoded = decode(samples, params, before);
  if (!decoded) return decoded.error();
  const std::string& cleaned = decoded->text;
  if (!cleaned.empty()) {
    if (decoded->raw != cleaned)
      log::info(kEngineTarget, "Cleaned repetitive transcription #{}: '{}' -> '{}'", number, decoded->raw, cleaned);
    // size() counts bytes, so accented text reaches 50 sooner. Empty text skips all of this and is
    // still returned as a success.
    if (number % 5 == 0 || cleaned.size() > 50 || seconds > 10.0)
      log::info(kEngineTarget, "Transcription #{} result: '{}'", number, cleaned);
  }
  return cleaned;
}

Result<TranscriptWithConfidence> WhisperEngine::transcribe_with_confidence(const std::vector<float>& samples,
                                                                            const speech::RecognitionParams& params) {
  const double duration = static_cast<double>(samples.size()) / speech::kSampleRate;
  auto decoded = decode(samples, params, nullptr);
  if (!decoded) return decoded.error();
  // Exactly 15.0 s is no longer partial.
  return TranscriptWithConfidence{decoded->text, decoded->confidence, duration < 15.0};
}

Result<TranscriptWithConfidence> WhisperEngine::transcribe_audio_with_confidence(std::vector<float> samples,
                                                                                 std::optional<std::string> language) {
  speech::RecognitionParams params;
  params.language = std::move(language);
  return transcribe_with_confidence(samples, params);
}

// Casts the same vote as decode() instead of writing the lock directly.
void WhisperEngine::lock_auto_language(double duration, int language_id) {
  prompt_.vote_language(duration, language_code(language_id));
}

}  // namespace vl::whisper_engine
