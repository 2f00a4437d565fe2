#pragma once
// The Whisper engine: one object per models directory holding the loaded whisper.cpp model, the
// model table of the last scan and the small states transcription keeps between calls. Every
// member is safe from any thread; each shared field has a read-write lock of its own, taken in the
// order model table, context, model name. A decode holds the context's read lock for its whole
// length, so a load or an unload waits for running decodes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "whisper_engine/model_catalogue.hpp"
#include "whisper_engine/shared.hpp"

struct whisper_context;

namespace vl::shell {
class App;
}

namespace vl::whisper_engine {

// The auto-language lock: once two decodes of at least 1.5 s detected the same language, later
// automatic decodes are told that language.
struct AutoLanguageLock {
  std::optional<std::string> locked_language;
  std::map<std::string, std::uint32_t> votes;
};

struct LanguageChoice {
  std::optional<std::string> language;  // for whisper.cpp; none or "" lets it detect
  bool translate = false;
};

struct TranscriptWithConfidence {
  std::string text;
  float confidence = 0.0f;
  bool partial = false;
};

// Asked between the steps of a decode, on the decoding thread; true ends the decode with
// kTranscriptionAborted. Must not throw and must be quick.
using AbortCheck = std::function<bool()>;
inline constexpr const char* kTranscriptionAborted = "Transcription aborted";

// Whole download percentage, called on the download's thread.
using DownloadProgressCallback = std::function<void(std::uint8_t percent)>;

class WhisperEngine {
 public:
  // A new engine over `models_dir`, or over the fallback folder (the user data folder joined with
  // "models") when none is given. Creates no folder and reads no file.
  static Result<std::shared_ptr<WhisperEngine>> new_with_models_dir(std::optional<std::filesystem::path> models_dir);
  ~WhisperEngine();
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Model lifecycle. A load finds only names that the last discover_models() listed; loading the
  // loaded name again touches nothing, loading another name unloads the current one first.
  Status load_model(const std::string& name);
  bool unload_model();  // whether a model was loaded
  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;

  // Lists the twelve catalogue models then the other .bin files of the folder, each with its
  // status, and replaces the model table with that list. Never fails.
  Result<std::vector<WhisperModelInfo>> discover_models();
  // A copy of the model table's entry.
  std::optional<WhisperModelInfo> model_entry(const std::string& name) const;

  // Decodes 16 kHz mono samples. `language`: none or "auto" (auto-language lock),
  // "auto-translate", "" (detect) or a language code. Errors are one line of text.
  // `should_abort`, when given, can end the decode early (see AbortCheck).
  Result<std::string> transcribe_audio(std::vector<float> samples, std::optional<std::string> language,
                                       const AbortCheck& should_abort = {});
  Result<TranscriptWithConfidence> transcribe_audio_with_confidence(std::vector<float> samples,
                                                                    std::optional<std::string> language);

  // Language handling.
  LanguageChoice effective_language(const std::optional<std::string>& language) const;
  void lock_auto_language(double duration_seconds, int language_id);
  AutoLanguageLock auto_language() const { return auto_language_.get(); }
  void clear_auto_language();

  // The initial prompt from the context and vocabulary biases, or none.
  std::optional<std::string> initial_prompt() const;
  void store_context_bias(std::optional<std::string> text);     // cleaned, at most 600 characters
  void store_vocabulary_bias(const std::vector<std::string>& terms);  // joined, at most 400

  // Downloads a catalogue model into "ggml-<name>.bin" through "<file>.part"; a complete file
  // already there is replaced only by a complete download. Blocks until it ends.
  Status download_model(const std::string& name, DownloadProgressCallback on_progress);
  // Asks the running download of `name` to stop and waits 100 ms; never removes a complete file.
  void cancel_download(const std::string& name);

  // Removes the file of an Available or Corrupted model and marks it Missing.
  Result<std::string> delete_corrupted_model(const std::string& name);

  std::uint64_t transcription_count() const { return transcription_count_.get(); }

 private:
  struct Context;
  struct Download;
  explicit WhisperEngine(std::filesystem::path models_dir);

  struct Decoded {
    std::string raw;   // joined segments, before the filter
    std::string text;  // after the filter
    float confidence = 0.0f;
  };
  Result<Decoded> decode(const std::vector<float>& samples, const std::optional<std::string>& language,
                         const std::function<void(double)>& before_decode, const AbortCheck& should_abort = {});
  // `consider_downloads`: a model whose download runs keeps its Downloading percentage.
  SpeechModelStatus catalogue_status(const CatalogueModel& row, bool consider_downloads);
  SpeechModelStatus status_on_disk(const std::string& name, bool consider_downloads);
  void set_status(const std::string& name, SpeechModelStatus status, const std::filesystem::path* path = nullptr);

  const std::filesystem::path models_dir_;
  Shared<std::shared_ptr<Context>> current_context_;
  Shared<std::optional<std::string>> current_model_;
  Shared<std::map<std::string, WhisperModelInfo>> available_models_;
  Shared<bool> short_audio_mode_{false};
  Shared<bool> short_audio_warned_{false};
  Shared<std::uint64_t> transcription_count_{0};
  Shared<std::map<std::string, std::shared_ptr<Download>>> active_downloads_;
  Shared<std::optional<std::string>> context_bias_;
  Shared<std::optional<std::string>> vocabulary_bias_;
  Shared<AutoLanguageLock> auto_language_;
};

// Sets the process environment whisper.cpp and ggml read; idempotent. Call once at start-up
// before other threads run; construction calls it too, for engines made without a start-up.
void prepare_whisper_environment();

// Removes NULs, trims Unicode white space and keeps the first `limit` characters; empty is none.
std::optional<std::string> clean_bias_text(std::optional<std::string> text, std::size_t limit);

// Base address of the model downloads; VANTIRO_WHISPER_MODEL_URL overrides it (tests).
std::string model_download_url(const std::string& name);

}  // namespace vl::whisper_engine
