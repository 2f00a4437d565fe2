#pragma once
// Pulling a model into an Ollama server with streamed progress events, and deleting one.
// Blocking; safe from any thread. One pull per model name runs at a time through one OllamaPulls.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::ollama {

// Delivers one event to every window; failures are ignored by the caller.
using EmitEvent = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// "Download of <model> was cancelled": how a pull ended by shutdown() answers.
std::string pull_cancelled_text(std::string_view model_name);

// The pulls of this program: the names being downloaded and the stop that ends them all. Built
// once by the composition root and registered with the App. Safe from any thread.
class OllamaPulls {
 public:
  // Runs a short task away from the caller; false when it cannot.
  using Spawn = std::function<bool(std::function<void()>)>;

  // `spawn` runs the release of a name after a failed stream (none: released at once).
  explicit OllamaPulls(Spawn spawn = {});
  ~OllamaPulls();
  OllamaPulls(const OllamaPulls&) = delete;
  OllamaPulls& operator=(const OllamaPulls&) = delete;

  // Streams "<endpoint>/api/pull", emitting `ollama-model-download-progress` when the whole
  // percentage changes, then `ollama-model-download-complete` or `ollama-model-download-error`.
  // Refuses a model whose pull is running. `limit` bounds the whole exchange. After shutdown()
  // (or when it comes during the pull) answers pull_cancelled_text() and emits it as the error.
  Status pull(const std::string& model_name, const std::optional<std::string>& endpoint, const EmitEvent& emit,
              std::chrono::milliseconds limit = std::chrono::seconds(600));

  // Takes the name out of the set of running pulls.
  void remove_from_downloading_set(const std::string& model_name);
  // True while a pull of that name runs.
  bool is_downloading(const std::string& model_name) const;

  // Ends the running pulls (within 50 ms) and refuses later ones. Idempotent.
  void shutdown();

 private:
  struct State;
  Spawn spawn_;
  std::shared_ptr<State> state_;
};

// DELETE "<endpoint>/api/delete" with {"name": model}.
Status delete_model(const std::string& model_name, const std::optional<std::string>& endpoint,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace vl::ollama
