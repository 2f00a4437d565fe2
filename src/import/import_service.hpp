#pragma once
// The single import slot shared by file and link imports: its in-progress and cancel flags, the
// job that runs one import and ends it with "import-complete" or "import-error", and the jobs
// under way, which the exit cancels and waits for. The composition root makes one with the model
// executor and registers it with the App. Safe from any thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "import/audio_import.hpp"

namespace vl::shell {
class App;
}

namespace vl::import {

inline constexpr const char* kImportAlreadyRunning = "Import already in progress";
inline constexpr const char* kNoImportRunning = "No import in progress";

class ImportService {
 public:
  // Queues a job on the executor that runs long work; false when it takes no more.
  using Post = std::function<bool(std::function<void()>)>;
  ImportService(Post post, ImportEnvironment environment);
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

  // Takes the slot (false when an import holds it) and clears a stale cancel request.
  bool claim();
  // Gives the slot back.
  void release();
  bool in_progress() const { return in_progress_.load(); }
  // Asks the running import to stop; false when none runs.
  bool cancel();
  // A cancel was asked since the last claim, or the program is closing.
  bool cancel_requested() const { return cancelled_.load() || closing_.load(); }

  // Runs one import on the calling thread and sends its final event: run_audio_import, then the
  // speech model's release (kept while a recording runs), then "import-complete" with the result
  // or "import-error" {"error"}. The caller holds the slot.
  Result<ImportResult> run_import_job(shell::App& app, const ImportRequest& request);

  // The file import command's job, queued on the executor: claims the slot (a refused claim is
  // only logged, "Import failed: Import already in progress"), runs run_import_job, releases the
  // slot. False when the program is closing.
  bool start_file_import(shell::App& app, ImportRequest request);
  // Runs `job` on the executor as one of the jobs the exit waits for (the link import's). False
  // when the program is closing; the job then does not run.
  bool spawn(std::function<void()> job);

  // Cancels the running import and waits until every queued or running job has ended. Later
  // starts are refused. Idempotent.
  void shutdown();

  const ImportEnvironment& environment() const { return environment_; }

 private:
  Post post_;
  ImportEnvironment environment_;
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t jobs_ = 0;
};

}  // namespace vl::import
