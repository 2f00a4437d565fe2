/*
 * Downloads, retries, cancels and deletes Parakeet models on the interface's request and reports
 * the outcome through events. Download and retry share one path, which scans the models, runs the
 * engine's download with a progress callback and emits either a completion or an error event;
 * their answer comes only when the download has ended. A completed download also schedules a tray
 * menu refresh on a background task. The refresh function is shared by the whole process and
 * guarded by a mutex; while none is set, the refresh is skipped.
 */
#include <nlohmann/json.hpp>

#include <mutex>

#include "parakeet_engine/commands.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "runtime/task_pool.hpp"
#include "support/log.hpp"

namespace vl::parakeet {
namespace {

constexpr const char* kTarget = "app_lib::parakeet_engine::commands";
constexpr const char* kNoEngine = "Parakeet engine not initialized";

using nlohmann::json;

// A function-local static is built on first use, so it is ready even if another file's start-up
// code calls in early.
std::mutex& tray_mutex() {
  static std::mutex m;
  return m;
}
// Read or replace it only while holding tray_mutex.
std::function<void(shell::App&)>& tray_update() {
  static std::function<void(shell::App&)> update;
  return update;
}

// Copies the function under the lock and calls it without, so a slow refresh does not block
// set_tray_menu_update.
void schedule_tray_menu_update(shell::App& app) {
  std::function<void(shell::App&)> update;
  {
    std::lock_guard lock(tray_mutex());
    update = tray_update();
  }
  if (!update) return;
  // The task holds the App by reference, so the App must outlive it. The pause runs on the task
  // and does not delay the command's answer.
  rt::spawn([&app, update] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    update(app);
  });
}

// The scan comes first because download_model looks the id up in the model table; its result is
// ignored, and an unknown id fails in the download itself.
app::CommandResult run_download(shell::App& app, ParakeetEngine& engine, const std::string& id) {
  auto progress = emit_parakeet_download_progress(app, id);
  (void)engine.discover_models();
  if (auto done = engine.download_model(id, std::move(progress)); !done) {
    // A failure is told twice: the event carries the bare reason, the command's answer the same
    // reason with a prefix.
    app.emit("parakeet-model-download-error", json{{"error", done.error_text()}, {"modelName", id}});
    return fail("Failed to download Parakeet model: " + done.error_text());
  }
  app.emit("parakeet-model-download-complete", json{{"modelName", id}});
  log::info(kTarget, "Parakeet model download complete - updating tray menu");
  schedule_tray_menu_update(app);
  return json(nullptr);
}

}  // namespace

// An empty function turns refreshes off. A refresh already scheduled still runs the copy it took.
void set_tray_menu_update(std::function<void(shell::App&)> update) {
  std::lock_guard lock(tray_mutex());
  tray_update() = std::move(update);
}

// The callback owns the model name but only refers to the App, which must live as long as the
// callback.
DownloadProgressCallback emit_parakeet_download_progress(shell::App& app, std::string model_name) {
  return [&app, model_name = std::move(model_name)](const DownloadProgress& p) {
    log::info(kTarget, "Parakeet download progress for {}: {:.1f} MB / {:.1f} MB ({:.1f} MB/s) - {}%", model_name,
              p.downloaded_mb, p.total_mb, p.speed_mbps, p.progress);
    // The status follows from the percent alone: 99 is "downloading", 100 is "completed".
    app.emit("parakeet-model-download-progress", json{{"downloaded_bytes", p.downloaded_bytes},
                                                      {"downloaded_mb", p.downloaded_mb},
                                                      {"modelName", model_name},
                                                      {"progress", p.progress},
                                                      {"speed_mbps", p.speed_mbps},
                                                      {"status", p.progress == 100 ? "completed" : "downloading"},
                                                      {"total_bytes", p.total_bytes},
                                                      {"total_mb", p.total_mb}});
  };
}

app::CommandResult parakeet_download_model(app::CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto engine = shared_engine();
  if (!engine) return fail(kNoEngine);
  return run_download(context.app(), *engine, *id);
}

// Stopping comes first, because download_model refuses an id that is still registered.
app::CommandResult parakeet_retry_download(app::CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  log::info(kTarget, "Retrying download for: {}", *id);
  auto engine = shared_engine();
  if (!engine) return fail(kNoEngine);
  // A transfer still running is stopped, so two never write the same files.
  if (engine->stop_running_download(*id))
    log::warn(kTarget, "Retry: Model {} was still in active downloads, removing", *id);
  {
    // The block releases the table's lock before the download starts, since download_model reads
    // the same table and would otherwise wait on this very call.
    auto& models = engine->available_models();
    std::unique_lock lock(models.mutex);
    if (auto it = models.value.find(*id); it != models.value.end()) {
      log::info(kTarget, "Retry: Resetting model {} status from {} to Missing", *id, it->second.status.log_form());
      it->second.status = SpeechModelStatus::missing();
    }
  }
  (void)engine->discover_models();
  return run_download(context.app(), *engine, *id);
}

// The event is emitted whether or not a download of this id was running, so the interface can
// reset its display in either case.
app::CommandResult parakeet_cancel_download(app::CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto engine = shared_engine();
  if (!engine) return fail(kNoEngine);
  engine->cancel_download(*id);
  context.app().emit("parakeet-model-download-progress", json{{"modelName", *id}, {"progress", 0}, {"status", "cancelled"}});
  log::info(kTarget, "Parakeet download cancelled: {}", *id);
  return json(nullptr);
}

// Passes the id on without looking at the model's status and answers with the value delete_model
// returns.
app::CommandResult parakeet_delete_corrupted_model(app::CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto engine = shared_engine();
  if (!engine) return fail(kNoEngine);
  auto deleted = engine->delete_model(*id);
  if (!deleted) return fail("Failed to delete Parakeet model: " + deleted.error_text());
  return json(*deleted);
}

}  // namespace vl::parakeet
