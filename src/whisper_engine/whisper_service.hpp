#pragma once
// The program's Whisper engine and its models folder, and what the engine reads from the
// subsystems after it (the language preference, the custom vocabulary, the recording's
// vocabulary), which the composition root connects. One per program, registered with the App and
// given to transcription as its local Whisper engine; every member is safe from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/local_engine.hpp"
#include "support/result.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::shell {
class App;
}

namespace vl::whisper_engine {

// Filled by the composition root; an empty member reads as "auto", as no terms, and as a sink
// that drops the terms.
struct WhisperConnections {
  // The transcription language preference.
  std::function<std::optional<std::string>()> language_preference;
  // The trimmed, non-empty custom vocabulary terms.
  std::function<std::vector<std::string>(shell::App&)> custom_vocabulary;
  // Receives the full term list for the current recording's transcript corrections.
  std::function<void(std::vector<std::string>)> recording_vocabulary;
};

class WhisperService final : public speech::LocalEngine {
 public:
  explicit WhisperService(WhisperConnections connections = {});
  WhisperService(const WhisperService&) = delete;
  WhisperService& operator=(const WhisperService&) = delete;

  void connect(WhisperConnections connections);
  WhisperConnections connections() const;

  // The models folder: "<app data>/models", created when missing (a failure to create it is
  // logged and the folder kept unset). Fails only when the application data folder is unknown
  // ("Failed to get app data dir").
  Status set_models_directory();
  void set_models_directory(std::optional<std::filesystem::path> dir);
  std::optional<std::filesystem::path> models_directory() const;

  // Empty until init() fills it, then never replaced.
  std::shared_ptr<WhisperEngine> engine() const;
  // Creates the engine over models_directory() when there is none; concurrent callers wait and
  // find it made. Errors: "Failed to initialize whisper engine: {}".
  Status init() override;

  // The engine's model lifecycle (speech::LocalEngine); listing and loading fail with "Whisper
  // engine not initialized" until init() has made it.
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;
  bool unload_model() override;
  Result<std::vector<speech::ModelOption>> discover_models() override;
  Status load_model(const std::string& name) override;
  std::shared_ptr<speech::Recogniser> recogniser() override;

  std::optional<std::string> language_preference() const;  // "auto" while unconnected
  std::vector<std::string> custom_vocabulary(shell::App& app) const;

  // Operations on the engine; each does nothing while there is none.
  void clear_auto_language_lock();
  void set_context_bias(std::optional<std::string> text);
  // Builds the vocabulary bias from the custom vocabulary and hands the terms to the recording
  // (also when there is no engine yet).
  void set_vocabulary_bias(shell::App& app);

 private:
  mutable std::mutex mutex_;
  WhisperConnections connections_;
  std::optional<std::filesystem::path> models_dir_;
  // Held for the whole creation, so two first callers make one engine.
  mutable std::mutex engine_mutex_;
  std::shared_ptr<WhisperEngine> engine_;
};

// The error a command answers when the App has no Whisper service.
inline constexpr const char* kNoWhisperService = "Whisper transcription is not available in this build";

}  // namespace vl::whisper_engine
