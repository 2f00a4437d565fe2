#pragma once
// The Parakeet/Canary engine as a speech::Recogniser: the loaded model of either kind, held
// exclusively for the decode, with word times from its tokens.
#include <memory>

#include "speech/recogniser.hpp"

namespace vl::parakeet {

class ParakeetEngine;

class ParakeetRecogniser final : public speech::Recogniser {
 public:
  explicit ParakeetRecogniser(std::shared_ptr<ParakeetEngine> engine);

  // The language reaches Canary ("auto" follows the interface language); Parakeet TDT has one
  // language. Terms in params.vocabulary steer a TDT model the way dictation does. No confidence,
  // never partial; the prompt and the abort check are not used. Errors are the engine's texts.
  Result<speech::Recognition> recognise(std::vector<float> samples, const speech::RecognitionParams& params) override;
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;
  std::string display_name() const override { return "Parakeet (direct)"; }

 private:
  std::shared_ptr<ParakeetEngine> engine_;
};

}  // namespace vl::parakeet
