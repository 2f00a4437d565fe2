/*
 * Downloads, cancels, deletes and loads diarization models and tells the interface about it
 * through app events. Operations that need the engine take the shared handle from the service,
 * then use its manager for files and its engine for loading. A selection is stored only after the
 * engine has loaded the model, so a failed load does not replace it. At start-up the restore runs
 * first and passes the migration to the caller's spawn function; the migration reuses the download
 * operation together with its events.
 */
#include "diarization_models/model_operations.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/store_file.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr const char* kTarget = "app_lib::diarization_engine::commands";

// Best effort: errors land in ec and are dropped, and a missing path is no error. symlink_status
// does not follow links, so a link to a folder takes the plain remove and its target keeps its
// contents.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) fs::remove_all(path, ec);
  else fs::remove(path, ec);
}

bool is_available(const DiarizationModelManager& manager, const std::string& id) {
  auto status = manager.model_status(id);
  return status && status->kind == DiarizationModelStatus::Kind::Available;
}

Status load_into_engine(const DiarizationEngineHandle& handle, const std::string& id) {
  if (!handle.engine) return fail(kNoDiarizationEngine);
  return handle.engine->load_model(id);
}

// A failed save is only logged. If the marker did not reach the disk, the next start goes through
// the migration checks again.
void record_default_migration(StoreFile& store, const std::string& id) {
  store.set(kMigratedToKey, id);
  if (auto saved = store.save(); !saved)
    log::warn(kTarget, "Failed to record diarization default migration: {}", saved.error_text());
}

// A missing key or a value that is not a string counts as no match. The is_string() test has to
// come before get, which throws on other types.
bool holds_text(const StoreFile& store, const char* key, const std::string& text) {
  auto value = store.get(key);
  return value && value->is_string() && value->get<std::string>() == text;
}

}  // namespace

Result<std::shared_ptr<const DiarizationEngineHandle>> engine_or_error(const DiarizationService& service) {
  auto handle = service.current_engine();
  if (!handle) return fail("Diarization engine not initialized");
  return handle;
}

DiarizationProgressCallback emit_diarization_download_progress(shell::App& app, std::string model_id) {
  // The callback holds app by reference, so app must outlive it; the id is its own copy.
  return [&app, model_id = std::move(model_id)](const DiarizationDownloadProgress& p) {
    nlohmann::ordered_json payload;
    payload["modelId"] = model_id;
    payload["stage"] = p.stage;
    payload["progress"] = p.progress;
    payload["downloaded_bytes"] = p.downloaded_bytes;
    payload["total_bytes"] = p.total_bytes;
    payload["downloaded_mb"] = p.downloaded_mb;
    payload["total_mb"] = p.total_mb;
    payload["speed_mbps"] = p.speed_mbps;
    // Without a known total the percentage stays 0, so such a download reports "downloading" to
    // its end. "completed" speaks of the bytes of one stage, not of the installed model.
    payload["status"] = p.progress < 100 ? "downloading" : "completed";
    app.emit_ordered("diarization-model-download-progress", payload);
  };
}

Status download_diarization_model_with_events(shell::App& app, const DiarizationService& service,
                                              const std::string& model_id) {
  auto handle = engine_or_error(service);
  if (!handle) return handle.error();
  auto done = (*handle)->model_manager->download_model(model_id, emit_diarization_download_progress(app, model_id));
  if (!done) {
    app.emit("diarization-model-download-error", json{{"modelId", model_id}, {"error", done.error_text()}});
    return fail("Failed to download diarization model: " + done.error_text());
  }
  app.emit("diarization-model-download-complete", json{{"modelId", model_id}});
  return ok();
}

Status cancel_diarization_download(DiarizationModelManager& manager, const std::string& model_id,
                                   rt::Clock& clock) {
  log::info(kTarget, "Cancelling diarization download for model: {}", model_id);
  // The id names a folder below the models folder: only a catalogue id may. Any other id has no
  // download to stop and no files to clean, and must not replace a pending cancel of a real one.
  if (!find_catalog_model(model_id)) return ok();
  // The request goes out before the wait, so the download can notice it and let go of its files
  // before the removals below touch them.
  manager.request_cancel(model_id);
  clock.sleep_for(std::chrono::milliseconds(150));
  const fs::path dir = model_dir(manager.models_dir(), model_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return ok();
  remove_quietly(dir / kSegmentationArchive);
  remove_quietly(dir / kExtractTempDir);
  remove_quietly(dir / kModelPartFile);
  remove_quietly(dir / "embedding.onnx.part");
  return ok();
}

Status delete_diarization_model(const DiarizationModelManager& manager, const std::string& model_id) {
  auto entry = find_catalog_model(model_id);
  // Checked before the path is built: an id such as ".." would otherwise name a folder other than
  // the model's own, and remove_all would empty it.
  if (!entry) return fail("Failed to delete diarization model: " + entry.error_text());
  const fs::path dir = model_dir(manager.models_dir(), model_id);
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) return ok();
  // A link in the model's place is removed itself; what it points to is not the model's to delete.
  if (fs::is_directory(status)) fs::remove_all(dir, ec);
  else fs::remove(dir, ec);
  if (ec)
    return fail("Failed to delete diarization model: Failed to delete model directory " + dir.string() + ": " +
                ec.message());
  log::info(kTarget, "Deleted diarization model directory: {}", dir.string());
  return ok();
}

Status load_diarization_model_with_events(shell::App& app, const DiarizationService& service,
                                          const std::string& model_id) {
  auto handle = engine_or_error(service);
  if (!handle) return handle.error();
  app.emit("diarization-model-loading-started", json{{"modelId", model_id}});
  if (auto loaded = load_into_engine(**handle, model_id); !loaded) {
    const std::string message = "Failed to load diarization model: " + loaded.error_text();
    app.emit("diarization-model-loading-failed", json{{"modelId", model_id}, {"error", message}});
    return fail(message);
  }
  service.persist_selected_model(model_id);
  app.emit("diarization-model-loading-completed", json{{"modelId", model_id}});
  return ok();
}

// Only a failed engine creation ends the task early. An unreadable switch, or a stored model that
// is gone or does not load, is passed over and the migration is still handed on.
void restore_diarization_on_startup(shell::App& app, DiarizationService& service,
                                    const std::function<bool(std::function<void()>)>& spawn) {
  if (auto made = service.initialize_engine(); !made) {
    log::error(kTarget, "Failed to initialize diarization engine on startup: {}", made.error_text());
    return;
  }
  if (auto store = service.open_store()) {
    if (auto value = (*store)->read<bool>(kEnabledKey, vl::json::decode<bool>)) {
      service.set_enabled_flag(*value);
      log::info(kTarget, "Restored diarization enabled setting: {}", *value ? "true" : "false");
    }
  }
  if (auto id = service.load_selected_model()) {
    auto handle = service.current_engine();
    if (!is_available(*handle->model_manager, *id)) {
      log::info(kTarget, "Persisted diarization model '{}' is no longer installed", *id);
    } else if (auto loaded = load_into_engine(*handle, *id); !loaded) {
      log::warn(kTarget, "Failed to restore diarization model '{}': {}", *id, loaded.error_text());
    } else {
      log::info(kTarget, "Restored diarization model '{}'", *id);
    }
  }
  // Comes last because the migration needs the engine made and the switch restored. The task holds
  // app and service by reference, so both must outlive it; with an empty spawn function the
  // migration is skipped.
  if (spawn) spawn([&app, &service] { migrate_default_diarization_model(app, service); });
}

// The marker stores the id of the default, so a catalogue with a new default starts another
// migration, while a matching marker ends it at once. A disabled switch, a failed download or a
// failed load returns without writing the marker, and the next start tries again.
void migrate_default_diarization_model(shell::App& app, DiarizationService& service) {
  auto store = service.open_store();
  if (!store) return;
  auto target = catalog_default_model_id();
  auto handle = service.current_engine();
  if (!target || !handle) return;
  const std::string& id = *target;
  if (holds_text(**store, kMigratedToKey, id)) return;
  // The default is already the stored choice, so there is nothing to load. Marking it now keeps a
  // later change to another model from being undone at the next start.
  if (holds_text(**store, kSelectedModelKey, id)) {
    record_default_migration(**store, id);
    return;
  }
  if (!service.enabled()) return;
  if (!is_available(*handle->model_manager, id)) {
    log::info(kTarget, "Downloading '{}' to replace the previous diarization default", id);
    if (auto done = download_diarization_model_with_events(app, service, id); !done) {
      log::warn(kTarget, "Diarization default migration download failed, will retry next launch: {}", done.error_text());
      return;
    }
  }
  if (auto loaded = load_into_engine(*handle, id); !loaded) {
    log::warn(kTarget, "Failed to load '{}' after migration download: {}", id, loaded.error_text());
    return;
  }
  // Reached only after the load succeeded. The marker follows the selection, so an exit between
  // the two leaves the migration open instead of marking it done too early.
  service.persist_selected_model(id);
  record_default_migration(**store, id);
  app.emit("diarization-model-loading-completed", json{{"modelId", id}});
  log::info(kTarget, "Switched diarization to the new default '{}'", id);
}

}  // namespace vl::diarization
