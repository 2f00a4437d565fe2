/*
 * Ties the engine slot to the application's data folder and its store file. The base folder must
 * be set, by init_models_dir() or directly, before initialize_engine() for the slot to receive
 * one. That folder is guarded by dir_mutex_ and the on/off flag is atomic, so reading one never
 * waits for the other. Settings go through open_store(), followed by a set() and a save().
 */
#include "diarization_models/diarization_service.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/store_file.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::diarization_engine::commands";

}  // namespace

DiarizationService::DiarizationService(std::shared_ptr<StoreFiles> stores, DiarizationEngineFactory factory,
                                       DiarizationDownloadServers servers)
    : stores_(std::move(stores)), slot_(std::move(factory), std::move(servers)) {}

Status DiarizationService::init_models_dir() {
  auto data = paths::app_data_dir();
  if (!data) return fail("Failed to get app data dir");
  const fs::path models = *data / "models";
  std::error_code ec;
  // exists() also answers false when the check itself fails; create_directories() then sets ec
  // anew, so only its own outcome decides.
  if (!fs::exists(models, ec)) {
    fs::create_directories(models, ec);
    if (ec) {
      log::error(kTarget, "Failed to create models directory: {}", ec.message());
      // Success despite the failed creation lets the program start without a models folder;
      // base_models_dir() then stays empty.
      return ok();
    }
  }
  log::info(kTarget, "Diarization base models directory set to: {}", models.string());
  set_base_models_dir(models);
  return ok();
}

void DiarizationService::set_base_models_dir(fs::path dir) {
  std::lock_guard lock(dir_mutex_);
  base_models_dir_ = std::move(dir);
}

std::optional<fs::path> DiarizationService::base_models_dir() const {
  std::lock_guard lock(dir_mutex_);
  return base_models_dir_;
}

Status DiarizationService::initialize_engine() { return slot_.initialize(base_models_dir()); }

Result<std::shared_ptr<StoreFile>> DiarizationService::open_store() const {
  if (!stores_) return fail(kNoStoreFiles);
  auto data = paths::app_data_dir();
  if (!data) return data.error();
  return stores_->open(*data / kStoreFileName);
}

Status DiarizationService::set_enabled(bool on) {
  // The flag changes before the store is touched, so the switch works for this run even when
  // saving fails.
  enabled_.store(on);
  auto store = open_store();
  if (!store) return fail("Failed to open store: " + store.error_text());
  (*store)->set(kEnabledKey, on);
  if (auto saved = (*store)->save(); !saved)
    return fail("Failed to persist diarization enabled setting: " + saved.error_text());
  return ok();
}

std::optional<std::string> DiarizationService::load_selected_model() const {
  auto store = open_store();
  if (!store) return std::nullopt;
  // Callers cannot tell a store that failed to open from a missing selection; both give nothing.
  return (*store)->read<std::string>(kSelectedModelKey, json::decode<std::string>);
}

// Returns nothing on purpose: a selection that could not be saved is no error for the caller.
void DiarizationService::persist_selected_model(const std::string& id) const {
  auto store = open_store();
  if (!store) {
    log::warn(kTarget, "Failed to open store for diarization selection: {}", store.error_text());
    return;
  }
  (*store)->set(kSelectedModelKey, id);
  if (auto saved = (*store)->save(); !saved) {
    log::warn(kTarget, "Failed to persist diarization model selection: {}", saved.error_text());
    return;
  }
  log::info(kTarget, "Persisted diarization model selection: {}", id);
}

void DiarizationService::stop_downloads() {
  // The local handle keeps the engine and its manager alive for the call. Before the engine exists
  // there is nothing to stop.
  if (auto handle = slot_.current()) handle->model_manager->stop_downloads();
}

}  // namespace vl::diarization
