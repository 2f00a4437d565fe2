#pragma once
// The Whisper engine as a speech::Recogniser: one decode per call, with the engine's prompt
// state unless the call brings a prompt, and the auto-language lock for "auto".
#include <memory>

#include "speech/recogniser.hpp"

namespace vl::whisper_engine {

class WhisperEngine;

class WhisperRecogniser final : public speech::Recogniser {
 public:
  explicit WhisperRecogniser(std::shared_ptr<WhisperEngine> engine);

  // The confidence from the segments' lengths, partial below 15 s, no word timing; the
  // vocabulary is not used (it reaches Whisper through the prompt state). Errors are the
  // engine's texts.
  Result<speech::Recognition> recognise(std::vector<float> samples, const speech::RecognitionParams& params) override;
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;
  std::string display_name() const override { return "Whisper (direct)"; }

 private:
  std::shared_ptr<WhisperEngine> engine_;
};

}  // namespace vl::whisper_engine
