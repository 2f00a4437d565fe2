/*
 * Hands the Whisper and Parakeet services to transcription and to the recording hooks. The hooks
 * capture shared pointers, so both services stay alive for as long as the hooks are stored.
 */
#include "app/speech_wiring.hpp"

#include "parakeet_engine/parakeet_service.hpp"
#include "recording/recording_service.hpp"
#include "transcription/transcription_service.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::app {

void connect_speech_engines(transcription::TranscriptionService& transcription, audio::RecordingService& recording,
                            std::shared_ptr<whisper_engine::WhisperService> whisper,
                            std::shared_ptr<parakeet::ParakeetService> parakeet) {
  // Passes copies, because the closure below still needs both pointers and takes them by move.
  transcription.connect_engines({whisper, parakeet});
  recording.update_hooks([whisper = std::move(whisper), parakeet = std::move(parakeet)](audio::RecordingHooks& h) {
    h.clear_whisper_context = [whisper] {
      whisper->set_context_bias(std::nullopt);
      whisper->clear_auto_language_lock();
    };
    // Asks the service at each call instead of capturing an engine here, so an engine made after
    // this wiring is still found.
    h.whisper_engine = [whisper]() -> std::shared_ptr<speech::ModelHolder> { return whisper->engine(); };
    h.parakeet_engine = [parakeet]() -> std::shared_ptr<speech::ModelHolder> { return parakeet->engine(); };
    h.set_whisper_context_bias = [whisper](std::optional<std::string> text) { whisper->set_context_bias(std::move(text)); };
    h.set_vocabulary_bias = [whisper](shell::App& app) { whisper->set_vocabulary_bias(app); };
    h.clear_auto_language_lock = [whisper] { whisper->clear_auto_language_lock(); };
  });
}

}  // namespace vl::app
