/*
 * Downloads, retries, cancels and deletes Parakeet models, and reports the course of a download to
 * the interface as events. Download and retry both end in run_download, which emits progress while
 * the engine works and then either an error or a completion event. Retry first stops a running
 * transfer and resets the model's status. The handlers take the engine through engine_of, and hold
 * it until they return.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/handlers/parakeet_commands.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "support/log.hpp"

namespace vl::parakeet {
namespace {

constexpr const char* kTarget = "app_lib::parakeet_engine::commands";

using nlohmann::json;

// A finished download changes what the tray offers; the connection schedules the rebuild.
void schedule_tray_menu_update(shell::App& app) {
  auto service = app.try_state<ParakeetService>();
  // An absent service or an unset connection means there is no tray to update; the finished
  // download still counts as a success.
  if (!service || !service->connections().tray_menu_update) return;
  service->update_tray_menu(app);
}

// Blocks until the transfer ends. The models are discovered before the download, and that result
// is dropped because the call is made for its effect on the engine. A failure is sent as an event
// and also returned, and leaves the tray alone.
CommandResult run_download(shell::App& app, ParakeetEngine& engine, const std::string& id) {
  auto progress = emit_parakeet_download_progress(app, id);
  (void)engine.discover_models();
  if (auto done = engine.download_model(id, std::move(progress)); !done) {
    app.emit("parakeet-model-download-error", json{{"error", done.error_text()}, {"modelName", id}});
    return fail("Failed to download Parakeet model: " + done.error_text());
  }
  app.emit("parakeet-model-download-complete", json{{"modelName", id}});
  log::info(kTarget, "Parakeet model download complete - updating tray menu");
  schedule_tray_menu_update(app);
  return json(nullptr);
}

}  // namespace

// The callback owns its copy of the model name but holds app by reference, so the App must outlive
// it. A progress of 99 is sent as "downloading" and 100 as "completed"; that status is not the end
// of the command, since run_download emits its completion event only after download_model has
// returned without an error.
DownloadProgressCallback emit_parakeet_download_progress(shell::App& app, std::string model_name) {
  return [&app, model_name = std::move(model_name)](const DownloadProgress& p) {
    log::info(kTarget, "Parakeet download progress for {}: {:.1f} MB / {:.1f} MB ({:.1f} MB/s) - {}%", model_name,
              p.downloaded_mb, p.total_mb, p.speed_mbps, p.progress);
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

CommandResult parakeet_download_model(CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // The engine is passed by reference; the shared_ptr in found keeps it alive for the length of
  // the download.
  return run_download(context.app(), *engine, *id);
}

CommandResult parakeet_retry_download(CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  log::info(kTarget, "Retrying download for: {}", *id);
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  // A transfer still running is stopped, so two never write the same files.
  if (engine->stop_running_download(*id))
    log::warn(kTarget, "Retry: Model {} was still in active downloads, removing", *id);
  // Changes the engine's own model list through its write access. An unknown id is left out rather
  // than inserted, because find is used instead of the index operator. The old status has to be
  // logged before it is overwritten.
  engine->available_models().write([&](std::map<std::string, ParakeetModelInfo>& models) {
    if (auto it = models.find(*id); it != models.end()) {
      log::info(kTarget, "Retry: Resetting model {} status from {} to Missing", *id, it->second.status.log_form());
      it->second.status = SpeechModelStatus::missing();
    }
  });
  (void)engine->discover_models();
  return run_download(context.app(), *engine, *id);
}

// Emits a last progress event with 0 and "cancelled" on the same channel as the running figures,
// so a listener needs no separate cancel event. It is sent for whatever id was given, without
// asking whether a transfer was running.
CommandResult parakeet_cancel_download(CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  engine->cancel_download(*id);
  context.app().emit("parakeet-model-download-progress", json{{"modelName", *id}, {"progress", 0}, {"status", "cancelled"}});
  log::info(kTarget, "Parakeet download cancelled: {}", *id);
  return json(nullptr);
}

CommandResult parakeet_delete_corrupted_model(CommandContext& context) {
  auto id = context.arg<std::string>("modelName");
  if (!id) return id.error();
  auto found = engine_of(context);
  if (!found) return found.error();
  const auto& engine = *found;
  auto deleted = engine->delete_model(*id);
  if (!deleted) return fail("Failed to delete Parakeet model: " + deleted.error_text());
  return json(*deleted);
}

}  // namespace vl::parakeet
