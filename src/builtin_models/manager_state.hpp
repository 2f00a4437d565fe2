#pragma once
// The one model manager of the process, registered with the App empty and filled by the first
// initialisation that succeeds (the start-up task or the first command that needs it). Once
// filled it stays. Initialisations are serialised, so the process never has two managers.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "builtin_models/model_manager.hpp"
#include "runtime/locked.hpp"
#include "support/result.hpp"

namespace vl::builtin_models {

class ModelManagerState {
 public:
  // Where the manager's directory comes from; the default is builtin_models_directory().
  using DirectorySource = std::function<Result<std::filesystem::path>()>;

  explicit ModelManagerState(ModelManagerOptions options = {}, DirectorySource directory = {});

  // The manager, or null while none has been initialised.
  std::shared_ptr<ModelManager> current() const { return slot_.get(); }

  // The manager, created, initialised (directory made, first scan run) and installed first when
  // there is none. Fails with "Failed to initialize model manager: <reason>".
  Result<std::shared_ptr<ModelManager>> ensure();

  // The start-up's initialisation: the same work with its own texts ("Failed to get app data
  // dir: ...", "Failed to create ModelManager: ...", "Failed to initialize ModelManager: ...").
  // Does nothing when a manager is already installed.
  Status init_at_startup();

 private:
  // Builds and installs a manager unless one is installed. A failure's code tells the step
  // that failed (kDirectory, kCreate, kInitialize).
  Result<std::shared_ptr<ModelManager>> install();

  ModelManagerOptions options_;
  DirectorySource directory_;
  std::mutex init_mutex_;
  rt::Locked<std::shared_ptr<ModelManager>> slot_;
};

}  // namespace vl::builtin_models
