/*
 * Adapts the shared engine to the recogniser interface: each call goes to the engine, and a
 * decode's tokens and timestamps are grouped into timed words.
 */
#include "parakeet_engine/recogniser.hpp"

#include "parakeet_engine/parakeet_engine.hpp"
#include "speech/words.hpp"

namespace vl::parakeet {

ParakeetRecogniser::ParakeetRecogniser(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}

Result<speech::Recognition> ParakeetRecogniser::recognise(std::vector<float> samples,
                                                          const speech::RecognitionParams& params) {
  // The vocabulary decides the decode path: an empty list gives the plain decode, while terms add
  // a biased one whose text is kept only if its words match.
  auto out = engine_->transcribe_with_tokens(std::move(samples), params.language, params.vocabulary);
  if (!out) return out.error();
  return speech::Recognition{std::move(out->text), std::nullopt, false,
                             speech::group_token_words(out->tokens, out->timestamps)};
}

bool ParakeetRecogniser::is_model_loaded() const { return engine_->is_model_loaded(); }

std::optional<std::string> ParakeetRecogniser::get_current_model() const { return engine_->get_current_model(); }

}  // namespace vl::parakeet
