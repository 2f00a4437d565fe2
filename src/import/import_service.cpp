/*
 * Lets one import run at a time and lets the exit wait for queued work. A job passes through
 * spawn(), which counts it, then claims the slot, runs the import and gives the slot back before
 * its count drops. The flags are atomics, while the job count and its link with closing_ are kept
 * by mutex_.
 */
#include "import/import_service.hpp"

#include <nlohmann/json.hpp>

#include "audio/capture/common.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::import {

ImportService::ImportService(Post post, ImportEnvironment environment)
    : post_(std::move(post)), environment_(std::move(environment)) {}

bool ImportService::claim() {
  bool expected = false;
  // Compare and set in one step, so of two callers at once just one gets the slot.
  if (!in_progress_.compare_exchange_strong(expected, true)) return false;
  cancelled_.store(false);
  return true;
}

void ImportService::release() { in_progress_.store(false); }

bool ImportService::cancel() {
  if (!in_progress_.load()) return false;
  cancelled_.exchange(true);
  return true;
}

Result<ImportResult> ImportService::run_import_job(shell::App& app, const ImportRequest& request) {
  const bool parakeet = request.provider == "parakeet";
  // The first callback is true for a cancel and for closing; the second tells the two apart, as
  // only closing may leave the folder behind.
  auto result = run_audio_import(app, environment_, request, [this] { return cancel_requested(); },
                                 [this] { return closing_.load(); });
  if (auto models = app.try_state<audio::BatchModels>()) models->unload_model_after_batch(parakeet);
  if (result) {
    app.emit_ordered("import-complete", to_json(*result));
  } else {
    nlohmann::ordered_json payload = {{"error", result.error_text()}};
    app.emit_ordered("import-error", payload);
  }
  return result;
}

bool ImportService::spawn(std::function<void()> job) {
  {
    // Checked and counted under one lock: shutdown() either sees this job in jobs_ or has already
    // set closing_.
    std::lock_guard lock(mutex_);
    if (closing_.load()) return false;
    ++jobs_;
  }
  auto finished = [this] {
    // Notified under the lock, so the waiting shutdown() cannot return, and the service go away,
    // before the notify is done.
    std::lock_guard lock(mutex_);
    --jobs_;
    idle_.notify_all();
  };
  const bool queued = post_([job = std::move(job), finished] {
    // The job's end is counted whatever it does.
    struct End {
      std::function<void()> done;
      ~End() { done(); }
    } end{finished};
    job();
  });
  // A refused job never runs its End, so its count is taken back here.
  if (!queued) finished();
  return queued;
}

bool ImportService::start_file_import(shell::App& app, ImportRequest request) {
  return spawn([this, &app, request = std::move(request)] {
    if (!claim()) {
      log::error(kImportTarget, "Import failed: {}", kImportAlreadyRunning);
      return;
    }
    struct Release {
      ImportService* service;
      ~Release() { service->release(); }
    } release{this};
    auto result = run_import_job(app, request);
    if (!result) log::error(kImportTarget, "Import failed: {}", result.error_text());
  });
}

void ImportService::shutdown() {
  std::unique_lock lock(mutex_);
  closing_.store(true);
  idle_.wait(lock, [this] { return jobs_ == 0; });
}

}  // namespace vl::import
