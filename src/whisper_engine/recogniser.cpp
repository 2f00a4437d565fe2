/*
 * Adapts a shared WhisperEngine to the speech::Recogniser interface by forwarding each call to it.
 */
#include "whisper_engine/recogniser.hpp"

#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {

WhisperRecogniser::WhisperRecogniser(std::shared_ptr<WhisperEngine> engine) : engine_(std::move(engine)) {}

Result<speech::Recognition> WhisperRecogniser::recognise(std::vector<float> samples,
                                                         const speech::RecognitionParams& params) {
  auto out = engine_->transcribe_with_confidence(samples, params);
  if (!out) return out.error();
  // The text is moved out of the engine's result, while confidence and the partial flag pass
  // through unchanged. The last field stays empty because no word timing is supplied.
  return speech::Recognition{std::move(out->text), out->confidence, out->partial, {}};
}

bool WhisperRecogniser::is_model_loaded() const { return engine_->is_model_loaded(); }

std::optional<std::string> WhisperRecogniser::get_current_model() const { return engine_->get_current_model(); }

}  // namespace vl::whisper_engine
