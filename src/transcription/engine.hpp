#pragma once
// The engine one recording is transcribed with: the Whisper or the Parakeet engine of the App's
// services or a remote provider, chosen from the stored transcription settings; and the readiness
// check a recording start runs before anything is captured.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/result.hpp"

namespace vl::shell {
class App;
}
namespace vl::whisper_engine {
class WhisperEngine;
}
namespace vl::parakeet {
class ParakeetEngine;
}

namespace vl::transcription {

class TranscriptionProvider;

// A cheap handle: copies share the engine, never duplicate it. Every operation forwards to the
// engine, which governs its own concurrency, so a handle is safe from any thread.
class TranscriptionEngine {
 public:
  enum class Kind { Whisper, Parakeet, Provider };

  explicit TranscriptionEngine(std::shared_ptr<whisper_engine::WhisperEngine> engine);
  explicit TranscriptionEngine(std::shared_ptr<parakeet::ParakeetEngine> engine);
  explicit TranscriptionEngine(std::shared_ptr<TranscriptionProvider> provider);

  Kind kind() const { return static_cast<Kind>(engine_.index()); }

  // Asked of the engine each time; nothing is cached.
  bool is_model_loaded() const;
  std::optional<std::string> current_model() const;
  // "Whisper (direct)", "Parakeet (direct)" or the provider's name.
  std::string display_name() const;

  // The held engine of that kind, or null for another kind.
  std::shared_ptr<whisper_engine::WhisperEngine> whisper() const;
  std::shared_ptr<parakeet::ParakeetEngine> parakeet() const;
  std::shared_ptr<TranscriptionProvider> provider() const;

 private:
  std::variant<std::shared_ptr<whisper_engine::WhisperEngine>, std::shared_ptr<parakeet::ParakeetEngine>,
               std::shared_ptr<TranscriptionProvider>>
      engine_;
};

// Chooses the engine from the stored settings (an unreadable configuration counts as the default
// Parakeet one): Parakeet needs the model the readiness check loaded, Whisper is started and
// given the configured model (get_or_init_whisper_engine), a custom endpoint becomes a provider.
// Errors are the texts the recording shows as "transcription-unavailable". Blocks.
Result<TranscriptionEngine> create_transcription_engine(shell::App& app);

// Makes sure the configured engine can run before a recording starts: creates the local engine
// and loads a model into it (reporting `model-loading-status`), or checks the stored custom
// endpoint; refuses any other provider. A model it loads stays loaded. Fails with one text for the
// user, also while the database is not open yet. Blocks.
Status validate_transcription_model_ready(shell::App& app);

// The engine of the App's WhisperService with the configured model loaded: reuses a fitting model, switches a
// different one, or creates the engine and loads the model, reporting `model-loading-status`.
// Fails with one text for the user. Blocks.
Result<std::shared_ptr<whisper_engine::WhisperEngine>> get_or_init_whisper_engine(shell::App& app);

}  // namespace vl::transcription
