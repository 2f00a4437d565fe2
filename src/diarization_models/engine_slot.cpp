/*
 * Builds the diarization model manager and the engine over it once, and hands the pair out as one
 * shared handle. initialize() does the whole creation under the mutex, so a second caller waits
 * and then finds the finished handle. The factory has to be connected beforehand, because a handle
 * made without one keeps its empty engine.
 */
#include "diarization_models/engine_slot.hpp"

namespace vl::diarization {

DiarizationEngineSlot::DiarizationEngineSlot(DiarizationEngineFactory factory, DiarizationDownloadServers servers)
    : factory_(std::move(factory)), servers_(std::move(servers)) {}

void DiarizationEngineSlot::set_factory(DiarizationEngineFactory factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
}

bool DiarizationEngineSlot::has_factory() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(factory_);
}

Status DiarizationEngineSlot::initialize(const std::optional<std::filesystem::path>& base_models_dir) {
  std::lock_guard lock(mutex_);
  if (handle_) return ok();
  if (!base_models_dir) return fail("Models directory not initialized");
  auto manager = DiarizationModelManager::create(diarization_models_dir(*base_models_dir), servers_);
  if (!manager) return fail("Failed to initialize diarization engine: " + manager.error_text());
  auto handle = std::make_shared<DiarizationEngineHandle>();
  handle->model_manager = *manager;
  if (factory_) {
    auto engine = factory_(handle->model_manager);
    if (!engine) return fail("Failed to initialize diarization engine: " + engine.error_text());
    handle->engine = std::move(*engine);
  }
  // Published only here: each failure above returns with handle_ still empty, so a later call can
  // try again.
  handle_ = std::move(handle);
  return ok();
}

std::shared_ptr<const DiarizationEngineHandle> DiarizationEngineSlot::current() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace vl::diarization
