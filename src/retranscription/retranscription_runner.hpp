#pragma once
// The retranscription runner: at most one job at a time, each on a thread of its own that the
// runner owns, with a cancel request the job reads at its checkpoints, the speech model released
// afterwards unless a recording runs, and one final event. One per program.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "retranscription/retranscription.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::retranscription {

struct RunnerHooks {
  // The task's surroundings; `app` is filled by the runner.
  RetranscriptionEnv env;
  // Frees the model the job used unless a recording runs (true: Parakeet's).
  std::function<void(bool parakeet)> unload_model_after_batch;
};

struct StartArgs {
  std::string meeting_id;
  std::optional<std::string> language{}, model{}, provider{};
};

class RetranscriptionRunner {
 public:
  explicit RetranscriptionRunner(RunnerHooks hooks);
  ~RetranscriptionRunner();
  RetranscriptionRunner(const RetranscriptionRunner&) = delete;
  RetranscriptionRunner& operator=(const RetranscriptionRunner&) = delete;

  // Finds the meeting's folder in its stored row, then starts the job and answers at once.
  // Errors: "Retranscription already in progress", "Meeting not found", "This meeting has no
  // recording folder", kNotOwnFolder, "App state not available", the database's text.
  Status start(shell::App& app, StartArgs args);
  // Sets the cancel request; "No retranscription in progress" when none runs.
  Status cancel();
  bool in_progress() const { return in_progress_.load(); }

  // Cancels and aborts the running job and joins it; later starts are refused.
  void shutdown();

  const RunnerHooks& hooks() const { return hooks_; }

 private:
  void run(shell::App& app, const RetranscriptionRequest& request, std::stop_token stop);

  const RunnerHooks hooks_;
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> cancelled_{false};
  rt::ThreadGroup jobs_;
};

}  // namespace vl::retranscription
