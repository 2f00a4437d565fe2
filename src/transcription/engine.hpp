#pragma once
// The engine one recording is transcribed with: the local Whisper or Parakeet engine the
// transcription service was connected to, or a remote provider, chosen from the stored
// transcription settings; and the readiness check a recording start runs before anything is
// captured.
#include <memory>
#include <optional>
#include <string>

#include "speech/recogniser.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::transcription {

// A cheap handle: copies share the recogniser, never duplicate it. Every operation forwards to
// the recogniser, which governs its own concurrency, so a handle is safe from any thread.
class TranscriptionEngine {
 public:
  enum class Kind { Whisper, Parakeet, Provider };

  // `recogniser` is never null.
  TranscriptionEngine(Kind kind, std::shared_ptr<speech::Recogniser> recogniser);

  Kind kind() const { return kind_; }

  // Asked of the recogniser each time; nothing is cached.
  bool is_model_loaded() const { return recogniser_->is_model_loaded(); }
  std::optional<std::string> current_model() const { return recogniser_->get_current_model(); }
  // "Whisper (direct)", "Parakeet (direct)" or the provider's name.
  std::string display_name() const { return recogniser_->display_name(); }

  speech::Recogniser& recogniser() const { return *recogniser_; }

 private:
  Kind kind_;
  std::shared_ptr<speech::Recogniser> recogniser_;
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

// The recogniser of the connected Whisper engine with the configured model loaded: reuses a
// fitting model, switches a different one, or creates the engine and loads the model, reporting
// `model-loading-status`. Fails with one text for the user. Blocks.
Result<std::shared_ptr<speech::Recogniser>> get_or_init_whisper_engine(shell::App& app);

}  // namespace vl::transcription
