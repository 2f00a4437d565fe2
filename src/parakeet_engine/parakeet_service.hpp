#pragma once
// The program's Parakeet/Canary engine and its models folder, and what the engine reads from the
// subsystems after it (the interface language, the transcript's vocabulary corrections, the tray's
// menu rebuild), which the composition root connects. One per program, registered with the App and
// given to transcription as its local Parakeet engine; every member is safe from any thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "parakeet_engine/parakeet_engine.hpp"
#include "speech/local_engine.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::parakeet {

class ParakeetService final : public speech::LocalEngine {
 public:
  // The engine it makes loads its models with `runtime`.
  explicit ParakeetService(std::shared_ptr<const OnnxRuntime> runtime, ParakeetConnections connections = {});
  ParakeetService(const ParakeetService&) = delete;
  ParakeetService& operator=(const ParakeetService&) = delete;

  // Also reaches an engine already made.
  void connect(ParakeetConnections connections);
  ParakeetConnections connections() const;

  // The folder below which the engine keeps "parakeet"; empty until set.
  void set_models_directory(std::filesystem::path dir);
  std::optional<std::filesystem::path> models_directory() const;

  // Empty until init() fills it, never emptied afterwards.
  std::shared_ptr<ParakeetEngine> engine() const;
  // Creates the engine over models_directory() once; concurrent callers wait and find it made.
  // Fails with "Failed to initialize Parakeet engine: " and the creation error.
  Status init() override;

  // The engine's model lifecycle (speech::LocalEngine); listing and loading fail with "Parakeet
  // engine not initialized" until init() has made it.
  bool is_model_loaded() const override;
  std::optional<std::string> get_current_model() const override;
  bool unload_model() override;
  Result<std::vector<speech::ModelOption>> discover_models() override;
  Status load_model(const std::string& name) override;
  std::shared_ptr<speech::Recogniser> recogniser() override;

  // Rebuilds the tray menu through the connection, when there is one.
  void update_tray_menu(shell::App& app) const;

 private:
  const std::shared_ptr<const OnnxRuntime> runtime_;
  mutable std::mutex mutex_;
  ParakeetConnections connections_;
  std::optional<std::filesystem::path> models_dir_;
  // Held for the whole creation, so two first callers make one engine.
  mutable std::mutex engine_mutex_;
  std::shared_ptr<ParakeetEngine> engine_;
};

// The error a command answers when the App has no Parakeet service.
inline constexpr const char* kNoParakeetService = "Parakeet transcription is not available in this build";

}  // namespace vl::parakeet
