#pragma once
// The Whisper engine: one object per models directory, made of three pieces it owns, each with
// locks of its own: the model store (the model table and the downloads), the decoder (the loaded
// whisper.cpp model) and the prompt state of the running recording (biases and the auto-language
// lock). Every member is safe from any thread. A load holds the model table's read lock, so a
// rescan waits for it; a decode waits for no table.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/locked.hpp"
#include "speech/local_engine.hpp"
#include "support/result.hpp"
#include "whisper_engine/decoder.hpp"
#include "whisper_engine/model_catalogue.hpp"
#include "whisper_engine/model_store.hpp"
#include "whisper_engine/prompt_state.hpp"

namespace vl::whisper_engine {

struct TranscriptWithConfidence {
  std::string text;
  float confidence = 0.0f;
  bool partial = false;
};

using speech::AbortCheck;

class WhisperEngine final : public speech::ModelHolder {
 public:
  // A new engine over `models_dir`, or over the fallback folder (the user data folder joined with
  // "models") when none is given. Creates no folder and reads no file.
  static Result<std::shared_ptr<WhisperEngine>> new_with_models_dir(std::optional<std::filesystem::path> models_dir);
  ~WhisperEngine() override;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  const std::filesystem::path& models_dir() const { return store_.models_dir(); }

  // Model lifecycle. A load finds only names that the last discover_models() listed; loading the
  // loaded name again touches nothing, loading another name unloads the current one first.
  Status load_model(const std::string& name);
  bool unload_model() override;  // whether a model was loaded
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const override;

  // The model store's listing (see ModelStore).
  Result<std::vector<WhisperModelInfo>> discover_models() { return store_.discover_models(); }
  std::optional<WhisperModelInfo> model_entry(const std::string& name) const { return store_.model_entry(name); }

  // Decodes 16 kHz mono samples. `language`: none or "auto" (auto-language lock),
  // "auto-translate", "" (detect) or a language code. Errors are one line of text.
  // `should_abort`, when given, can end the decode early (see speech::AbortCheck).
  Result<std::string> transcribe_audio(std::vector<float> samples, std::optional<std::string> language,
                                       const AbortCheck& should_abort = {});
  // The same decode without the engine's counting and logging, with its confidence; partial
  // below 15 s. The prompt is params.prompt, else the prompt state's; params.vocabulary is unused.
  Result<TranscriptWithConfidence> transcribe_with_confidence(const std::vector<float>& samples,
                                                              const speech::RecognitionParams& params);
  Result<TranscriptWithConfidence> transcribe_audio_with_confidence(std::vector<float> samples,
                                                                    std::optional<std::string> language);

  // Language handling (see PromptState); the id is whisper.cpp's.
  LanguageChoice effective_language(const std::optional<std::string>& language) const {
    return prompt_.effective_language(language);
  }
  void lock_auto_language(double duration_seconds, int language_id);
  AutoLanguageLock auto_language() const { return prompt_.auto_language(); }
  void clear_auto_language() { prompt_.clear_auto_language(); }

  // The recording's prompt (see PromptState).
  std::optional<std::string> initial_prompt() const { return prompt_.initial_prompt(); }
  void store_context_bias(std::optional<std::string> text) { prompt_.store_context_bias(std::move(text)); }
  void store_vocabulary_bias(const std::vector<std::string>& terms) { prompt_.store_vocabulary_bias(terms); }

  // Downloads and deletion (see ModelStore).
  Status download_model(const std::string& name, DownloadProgressCallback on_progress) {
    return store_.download_model(name, std::move(on_progress));
  }
  void cancel_download(const std::string& name) { store_.cancel_download(name); }
  Result<std::string> delete_corrupted_model(const std::string& name) { return store_.delete_corrupted_model(name); }

  std::uint64_t transcription_count() const { return transcription_count_.get(); }

 private:
  explicit WhisperEngine(std::filesystem::path models_dir);

  Result<Decoded> decode(const std::vector<float>& samples, const speech::RecognitionParams& params,
                         const std::function<void(double)>& before_decode);

  ModelStore store_;
  WhisperDecoder decoder_;
  PromptState prompt_;
  rt::Locked<bool> short_audio_mode_{false};
  rt::Locked<bool> short_audio_warned_{false};
  rt::Locked<std::uint64_t> transcription_count_{0};
};

// Sets the process environment whisper.cpp and ggml read, and registers ggml's backends, which
// change the environment too; idempotent. Call once at start-up before other threads run (after
// it, no engine call changes the environment); construction calls it too, for engines made
// without a start-up.
void prepare_whisper_environment();

}  // namespace vl::whisper_engine
