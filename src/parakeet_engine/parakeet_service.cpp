/*
 * Holds the one engine and the settings it is made from, and forwards model calls to it. init()
 * builds the engine from the stored folder and connections; the other calls take a snapshot
 * through engine() and run on it with no service lock held, so a slow load or discovery doesn't
 * block them. Before init() succeeds, that snapshot is null and each call answers with its own
 * empty result or error.
 */
#include "parakeet_engine/parakeet_service.hpp"

#include "parakeet_engine/recogniser.hpp"
#include "support/log.hpp"

namespace vl::parakeet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEngine = "Parakeet engine not initialized";

}  // namespace

ParakeetService::ParakeetService(std::shared_ptr<const OnnxRuntime> runtime, ParakeetConnections connections)
    : runtime_(std::move(runtime)), connections_(std::move(connections)) {}

void ParakeetService::connect(ParakeetConnections connections) {
  {
    // Released before engine() is called: init() takes engine_mutex_ first and then mutex_, so
    // holding both here in the opposite order could deadlock.
    std::lock_guard lock(mutex_);
    connections_ = connections;
  }
  if (auto made = engine()) made->connect(std::move(connections));
}

ParakeetConnections ParakeetService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ParakeetService::set_models_directory(fs::path dir) {
  std::lock_guard lock(mutex_);
  models_dir_ = std::move(dir);
}

std::optional<fs::path> ParakeetService::models_directory() const {
  std::lock_guard lock(mutex_);
  return models_dir_;
}

std::shared_ptr<ParakeetEngine> ParakeetService::engine() const {
  std::lock_guard lock(engine_mutex_);
  return engine_;
}

Status ParakeetService::init() {
  std::lock_guard lock(engine_mutex_);
  if (engine_) return ok();
  // The folder is read only here, so a directory set after a successful init() doesn't move the
  // engine. On failure engine_ stays empty and a later call tries again.
  auto made = ParakeetEngine::new_with_models_dir(models_directory(), runtime_);
  if (!made) return fail("Failed to initialize Parakeet engine: " + made.error_text());
  (*made)->connect(connections());
  engine_ = std::move(made).value();
  log::debug("app_lib::parakeet_engine::commands", "Parakeet engine created");
  return ok();
}

bool ParakeetService::is_model_loaded() const {
  auto e = engine();
  return e && e->is_model_loaded();
}

std::optional<std::string> ParakeetService::get_current_model() const {
  auto e = engine();
  return e ? e->get_current_model() : std::nullopt;
}

bool ParakeetService::unload_model() {
  auto e = engine();
  return e && e->unload_model();
}

Result<std::vector<speech::ModelOption>> ParakeetService::discover_models() {
  auto e = engine();
  if (!e) return fail(kNoEngine);
  std::vector<speech::ModelOption> out;
  for (auto& m : e->discover_models())
    out.push_back({std::move(m.name), std::move(m.status), m.quantization == QuantizationType::Int8});
  return out;
}

Status ParakeetService::load_model(const std::string& name) {
  auto e = engine();
  if (!e) return fail(kNoEngine);
  return e->load_model(name);
}

std::shared_ptr<speech::Recogniser> ParakeetService::recogniser() {
  auto e = engine();
  if (!e) return nullptr;
  return std::make_shared<ParakeetRecogniser>(std::move(e));
}

void ParakeetService::update_tray_menu(shell::App& app) const {
  // Runs on a copy, outside the lock, so the callback may call back into this service.
  if (auto update = connections().tray_menu_update) update(app);
}

}  // namespace vl::parakeet
