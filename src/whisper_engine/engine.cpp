/*
 * Joins the model store, which knows the files and their status, to the decoder, which holds the
 * loaded model. new_with_models_dir prepares the process environment before anything else, settles
 * the models folder and logs the available backend; no model is loaded yet. load_model then looks
 * the name up in the store and passes the entry's path to the decoder, and the short methods at
 * the end simply ask the decoder.
 */
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "whisper_engine/compute_backend.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

// May be called repeatedly: call_once runs the body for the first caller and makes simultaneous
// callers wait until it is done. Call it before other threads read the environment, since setenv
// races with getenv.
void prepare_whisper_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
    ::setenv("WHISPER_LOG_LEVEL", "1", 1);
    // ggml's CPU backend sets an OpenMP variable (KMP_BLOCKTIME) the first time its registry is
    // read; a setenv then, on an engine thread, races every getenv of the other threads.
    (void)compute_backend();
  });
}

WhisperEngine::WhisperEngine(fs::path models_dir) : store_(std::move(models_dir)) {}
WhisperEngine::~WhisperEngine() = default;

Result<std::shared_ptr<WhisperEngine>> WhisperEngine::new_with_models_dir(std::optional<fs::path> models_dir) {
  prepare_whisper_environment();
  fs::path dir;
  if (models_dir) {
    dir = std::move(*models_dir);
  } else {
    std::error_code ec;
    (void)fs::current_path(ec);
    if (ec) return fail("Failed to get current directory: " + ec.message());
    log::warn(kEngineTarget, "WhisperEngine: No models directory provided, using fallback path");
    auto data = paths::user_data_dir();
    if (!data) return fail("Could not find system data directory");
    dir = *data / "models";
  }
  log::info(kEngineTarget, "WhisperEngine using models directory: {}", path_text(dir));
  log::info(kEngineTarget, "Debug mode: {}", kDebugBuild);
  const ComputeBackend backend = compute_backend();
  if (backend.gpu) {
    log::info(kEngineTarget, "{} feature enabled - attempting GPU acceleration", backend.name);
    log::info(kEngineTarget, "Hardware acceleration support: {}", "enabled");
    log::info(kEngineTarget, "{} GPU support: enabled", backend.name);
  } else {
    log::info(kEngineTarget, "No GPU backend available - running on the CPU");
    log::info(kEngineTarget, "Hardware acceleration support: {}", "disabled");
  }
  return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(dir)));
}

Status WhisperEngine::load_model(const std::string& name) {
  return store_.with_entry(name, [&](const WhisperModelInfo* entry) -> Status {
    if (!entry) return fail(fmt::format("Model {} not found", name));
    using K = SpeechModelStatus::Kind;
    // Only an Available model gets past this switch. The other statuses return before the decoder
    // is touched, so a refused request leaves the current model loaded.
    switch (entry->status.kind) {
      case K::Available: break;
      case K::Missing: return fail(fmt::format("Model {} is not downloaded", name));
      case K::Downloading: return fail(fmt::format("Model {} is currently downloading", name));
      case K::Error: return fail(fmt::format("Model {} has error: {}", name, entry->status.error));
      case K::Corrupted: return fail(fmt::format("Model {} is corrupted and cannot be loaded", name));
    }
    if (auto current = decoder_.model_name()) {
      if (*current == name) {
        log::info(kEngineTarget, "Model {} is already loaded, skipping reload", name);
        return ok();
      }
      log::info(kEngineTarget, "Unloading current model '{}' before loading '{}'", *current, name);
      // The old model goes first, so that two are not held in memory at once. The price is that a
      // failed load afterwards leaves no model loaded.
      decoder_.unload();
    }
    return decoder_.load(name, entry->path);
  });
}

bool WhisperEngine::unload_model() { return decoder_.unload(); }

bool WhisperEngine::is_model_loaded() const { return decoder_.is_loaded(); }

std::optional<std::string> WhisperEngine::get_current_model() const { return decoder_.model_name(); }

}  // namespace vl::whisper_engine
