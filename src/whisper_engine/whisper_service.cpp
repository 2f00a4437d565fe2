/*
 * Owns the program's one engine and forwards calls to it, together with the callbacks that supply
 * language and vocabulary. The models folder has to be set before init(), which reads it once; a
 * later change does not reach an engine already made. Callers take a copy of the engine pointer
 * under its mutex and work on it after the lock is released, so a long model load does not block
 * the other members.
 */
#include "whisper_engine/whisper_service.hpp"

#include <system_error>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/recogniser.hpp"

namespace vl::whisper_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEngine = "Whisper engine not initialized";

}  // namespace

WhisperService::WhisperService(WhisperConnections connections) : connections_(std::move(connections)) {}

void WhisperService::connect(WhisperConnections connections) {
  std::lock_guard lock(mutex_);
  connections_ = std::move(connections);
}

// Returns a copy so that the callbacks run outside the mutex and may call back into this service
// without deadlock.
WhisperConnections WhisperService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

Status WhisperService::set_models_directory() {
  prepare_whisper_environment();
  auto data = paths::app_data_dir();
  if (!data) return fail("Failed to get app data dir");
  const fs::path dir = *data / "models";
  std::error_code ec;
  // An error from exists() also reads as "not there"; create_directories() then sets the code
  // afresh and decides the outcome.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      log::error(kCommandsTarget, "Failed to create models directory: {}", ec.message());
      // Still a success, so start-up goes on. The stored folder is unchanged, and if it was never
      // set, init() passes none and the engine uses its fallback folder.
      return ok();
    }
  }
  log::info(kCommandsTarget, "Models directory set to: {}", path_text(dir));
  set_models_directory(dir);
  return ok();
}

void WhisperService::set_models_directory(std::optional<fs::path> dir) {
  std::lock_guard lock(mutex_);
  models_dir_ = std::move(dir);
}

std::optional<fs::path> WhisperService::models_directory() const {
  std::lock_guard lock(mutex_);
  return models_dir_;
}

std::shared_ptr<WhisperEngine> WhisperService::engine() const {
  std::lock_guard lock(engine_mutex_);
  return engine_;
}

// Takes mutex_ inside engine_mutex_ through models_directory(); no member may nest them the other
// way round, or two threads could deadlock. A failure leaves the engine empty, so a later call
// tries again.
Status WhisperService::init() {
  std::lock_guard lock(engine_mutex_);
  if (engine_) return ok();
  auto engine = WhisperEngine::new_with_models_dir(models_directory());
  if (!engine) return fail("Failed to initialize whisper engine: " + engine.error_text());
  engine_ = std::move(*engine);
  return ok();
}

bool WhisperService::is_model_loaded() const {
  auto e = engine();
  return e && e->is_model_loaded();
}

std::optional<std::string> WhisperService::get_current_model() const {
  auto e = engine();
  return e ? e->get_current_model() : std::nullopt;
}

// False covers both no engine and an engine with no model loaded.
bool WhisperService::unload_model() {
  auto e = engine();
  return e && e->unload_model();
}

Result<std::vector<speech::ModelOption>> WhisperService::discover_models() {
  auto e = engine();
  if (!e) return fail(kNoEngine);
  auto models = e->discover_models();
  if (!models) return models.error();
  std::vector<speech::ModelOption> out;
  for (auto& m : *models) out.push_back({std::move(m.name), std::move(m.status), false});
  return out;
}

Status WhisperService::load_model(const std::string& name) {
  auto e = engine();
  if (!e) return fail(kNoEngine);
  return e->load_model(name);
}

// The recogniser shares ownership, so the engine outlives any recogniser still in use. Null means
// init() has not succeeded yet.
std::shared_ptr<speech::Recogniser> WhisperService::recogniser() {
  auto e = engine();
  if (!e) return nullptr;
  return std::make_shared<WhisperRecogniser>(std::move(e));
}

std::optional<std::string> WhisperService::language_preference() const {
  // An empty value from a connected source is passed on as it is; "auto" stands in just for a
  // missing source.
  if (auto source = connections().language_preference) return source();
  return std::string("auto");
}

std::vector<std::string> WhisperService::custom_vocabulary(shell::App& app) const {
  if (auto loader = connections().custom_vocabulary) return loader(app);
  return {};
}

void WhisperService::clear_auto_language_lock() {
  if (auto e = engine()) e->clear_auto_language();
}

void WhisperService::set_context_bias(std::optional<std::string> text) {
  if (auto e = engine()) e->store_context_bias(std::move(text));
}

void WhisperService::set_vocabulary_bias(shell::App& app) {
  auto terms = custom_vocabulary(app);
  // The engine must read the terms before they are moved into the sink below; swapped, it would
  // build its bias from a moved-from list.
  if (auto e = engine()) e->store_vocabulary_bias(terms);
  if (auto sink = connections().recording_vocabulary) sink(std::move(terms));
}

}  // namespace vl::whisper_engine
