#pragma once
// The program's one diarization engine, reached through the few operations that managing models
// needs of it, and the slot that creates it once and holds it until the program ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diarization_models/model_manager.hpp"
#include "support/result.hpp"

namespace vl::diarization {

// What the model commands, the start-up restore and the per-meeting run need of the engine. The
// engine implements it; all three operations are safe from any thread.
class DiarizationModelEngine {
 public:
  virtual ~DiarizationModelEngine() = default;
  // Loads catalogue model `id` from its installed files. When `id` is current and a model is
  // loaded, nothing is rebuilt and it succeeds. Otherwise the new model is built completely
  // before it replaces the loaded one; a failure leaves the loaded model and its id as they were.
  // Fails with the engine's own texts ("Diarization model '<id>' not in catalog", "Diarization
  // model '<id>' is not available (status: Missing)", build errors). Blocking: call it on the
  // model executor.
  virtual Status load_model(const std::string& id) = 0;
  // Releases the loaded model (after a diarization that runs on it) and clears the id. Never fails.
  virtual void unload_model() = 0;
  // The catalogue id of the loaded model, or nothing.
  virtual std::optional<std::string> current_model_id() const = 0;
};

// Makes the engine over the manager it keeps as its model manager; fails with the engine's text.
using DiarizationEngineFactory =
    std::function<Result<std::shared_ptr<DiarizationModelEngine>>(std::shared_ptr<DiarizationModelManager>)>;

// What the slot holds once created: the manager of the models folder and the engine over it.
struct DiarizationEngineHandle {
  std::shared_ptr<DiarizationModelManager> model_manager;
  // Empty only in a build without an engine (no factory connected): loading then fails with
  // kNoDiarizationEngine, while the models can still be listed, downloaded and deleted.
  std::shared_ptr<DiarizationModelEngine> engine;
};

inline constexpr const char* kNoDiarizationEngine = "Diarization engine is not available in this build";

class DiarizationEngineSlot {
 public:
  explicit DiarizationEngineSlot(DiarizationEngineFactory factory = {},
                                 DiarizationDownloadServers servers = default_download_servers());

  // Connects the engine's factory; the composition root calls it before the program serves calls.
  void set_factory(DiarizationEngineFactory factory);
  bool has_factory() const;

  // Creates the manager over "<base_models_dir>/diarization" and the engine over it, unless the
  // slot holds them already (then it succeeds at once). Concurrent callers make one engine.
  // Fails with "Models directory not initialized" without a base folder, or
  // "Failed to initialize diarization engine: <error>"; the slot then stays empty.
  Status initialize(const std::optional<std::filesystem::path>& base_models_dir);

  // What the slot holds, or nothing before initialize() has succeeded. Never emptied afterwards.
  std::shared_ptr<const DiarizationEngineHandle> current() const;

 private:
  // Held for the whole creation and to copy the handle, nothing else.
  mutable std::mutex mutex_;
  DiarizationEngineFactory factory_;
  const DiarizationDownloadServers servers_;
  std::shared_ptr<const DiarizationEngineHandle> handle_;
};

}  // namespace vl::diarization
