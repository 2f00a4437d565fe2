#pragma once
// The whisper.cpp side of the Whisper engine: the context of the loaded model and the decode of
// one piece of audio. Safe from any thread. The context and the model name each have a lock of
// their own, taken in that order; a decode holds the context's read lock for its whole length, so
// a load or an unload waits for running decodes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/locked.hpp"
#include "speech/recogniser.hpp"
#include "support/result.hpp"

namespace vl::whisper_engine {

struct DecodeRequest {
  std::optional<std::string> language;  // none or "" lets whisper.cpp detect it
  bool translate = false;
  std::optional<std::string> prompt;  // the initial prompt
  speech::AbortCheck should_abort;    // empty: never aborted
};

struct Decoded {
  std::string raw;   // joined segments, before the filter
  std::string text;  // after the filter
  float confidence = 0.0f;
  std::optional<std::string> detected_language;  // the code whisper.cpp decoded in, when it knows one
};

class WhisperDecoder {
 public:
  WhisperDecoder();
  ~WhisperDecoder();
  WhisperDecoder(const WhisperDecoder&) = delete;
  WhisperDecoder& operator=(const WhisperDecoder&) = delete;

  // Creates a context for the model file named `name`, on the GPU when ggml has one, and makes it
  // the loaded one. Fails with "Failed to load model {name}: ..." and keeps nothing loaded.
  Status load(const std::string& name, const std::filesystem::path& file);
  bool unload();  // whether a model was loaded
  bool is_loaded() const;
  std::optional<std::string> model_name() const;

  // Decodes 16 kHz mono samples with beam search. `before_decode(duration in seconds)` runs once a
  // model is known to be loaded, before the samples are looked at. Errors: "No model loaded.
  // Please load a model first.", "Input sample buffer was empty.", speech::kRecognitionAborted,
  // and whisper.cpp's failures.
  Result<Decoded> decode(const std::vector<float>& samples, const DecodeRequest& request,
                         const std::function<void(double)>& before_decode = {});

 private:
  struct Context;
  rt::Locked<std::shared_ptr<Context>> context_;
  rt::Locked<std::optional<std::string>> model_name_;
};

// The code of a whisper.cpp language id ("en"), or null for an id it does not know.
const char* language_code(int id);

}  // namespace vl::whisper_engine
