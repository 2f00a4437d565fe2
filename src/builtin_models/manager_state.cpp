/*
 * Holds the process's model manager in a slot that starts empty. Both entry points look at the
 * slot first and otherwise go through install(), which does the work under a mutex; they differ in
 * the error texts they put around its failures. A failed attempt leaves the slot empty, so the
 * next call tries again from the beginning.
 */
#include "builtin_models/manager_state.hpp"

#include "support/log.hpp"

namespace vl::builtin_models {
namespace {

constexpr const char* kTarget = "app_lib::summary::summary_engine::commands";
constexpr int kDirectory = 1;
constexpr int kCreate = 2;
constexpr int kInitialize = 3;

}  // namespace

ModelManagerState::ModelManagerState(ModelManagerOptions options, DirectorySource directory)
    : options_(std::move(options)), directory_(directory ? std::move(directory) : DirectorySource(builtin_models_directory)) {}

Result<std::shared_ptr<ModelManager>> ModelManagerState::install() {
  std::lock_guard serial(init_mutex_);
  // Looked at again under the mutex: a caller that waited here while another one installed must
  // take that manager and not build a second.
  if (auto present = slot_.get()) return present;
  auto dir = directory_();
  if (!dir) return fail(dir.error_text(), kDirectory);
  auto manager = ModelManager::create(*dir, options_);
  if (!manager) return fail(manager.error_text(), kCreate);
  if (auto initialised = (*manager)->initialize(); !initialised) return fail(initialised.error_text(), kInitialize);
  // Set only after initialize() has succeeded, so current() never hands out a manager that is half
  // ready.
  slot_.set(*manager);
  return *manager;
}

Result<std::shared_ptr<ModelManager>> ModelManagerState::ensure() {
  if (auto present = slot_.get()) return present;
  auto installed = install();
  if (!installed) return fail("Failed to initialize model manager: " + installed.error_text());
  log::info(kTarget, "Built-in AI model manager initialized");
  return installed;
}

Status ModelManagerState::init_at_startup() {
  if (slot_.get()) return ok();
  auto installed = install();
  if (!installed) {
    switch (installed.error().code) {
      case kDirectory: return fail("Failed to get app data dir: " + installed.error_text());
      case kCreate: return fail("Failed to create ModelManager: " + installed.error_text());
      default: return fail("Failed to initialize ModelManager: " + installed.error_text());
    }
  }
  log::info(kTarget, "ModelManager initialized at startup");
  return ok();
}

}  // namespace vl::builtin_models
