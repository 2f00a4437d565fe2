#pragma once
// What callers need of an engine that runs models on this machine, beside recognition: its model
// list and status, loading a model before a recording, and releasing it afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/model_status.hpp"
#include "speech/recogniser.hpp"
#include "support/result.hpp"

namespace vl::speech {

// An engine's loaded model, as seen by a caller that only releases it. Safe from any thread.
class ModelHolder {
 public:
  virtual ~ModelHolder() = default;
  virtual std::optional<std::string> get_current_model() const = 0;
  // True when a model was loaded and has been dropped; waits for decodes under way.
  virtual bool unload_model() = 0;
};

// One model of an engine's list.
struct ModelOption {
  std::string name;
  SpeechModelStatus status;
  bool int8 = false;  // int8-quantised weights
};

// A local engine made on first use. Before init() has made it, every call answers as an engine
// with nothing loaded (load and listing fail with the engine's "not initialized" text). Safe from
// any thread; the calls that load or list block.
class LocalEngine : public ModelHolder {
 public:
  // Makes the engine when there is none; concurrent callers wait and find it made.
  virtual Status init() = 0;
  virtual bool is_model_loaded() const = 0;
  // The engine's models from a fresh look at the disk, in the engine's order.
  virtual Result<std::vector<ModelOption>> discover_models() = 0;
  // Loads a model the last discover_models() listed; the loaded one is replaced.
  virtual Status load_model(const std::string& name) = 0;
  // A recogniser over the engine; null until init() has made it.
  virtual std::shared_ptr<Recogniser> recogniser() = 0;
};

}  // namespace vl::speech
