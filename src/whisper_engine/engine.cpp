#include <cstdlib>
#include <mutex>
#include <system_error>

#include "audio/devices/hardware_detector.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "whisper_engine/compute_backend.hpp"
#include "whisper_engine/engine_internal.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

void prepare_whisper_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
    ::setenv("WHISPER_LOG_LEVEL", "1", 1);
  });
}

WhisperEngine::WhisperEngine(fs::path models_dir) : models_dir_(std::move(models_dir)) {}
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
  // The table's read lock is held for the whole load, so a rescan waits for it.
  return available_models_.read([&](const std::map<std::string, WhisperModelInfo>& table) -> Status {
    auto it = table.find(name);
    if (it == table.end()) return fail(fmt::format("Model {} not found", name));
    const auto& entry = it->second;
    using K = SpeechModelStatus::Kind;
    switch (entry.status.kind) {
      case K::Available: break;
      case K::Missing: return fail(fmt::format("Model {} is not downloaded", name));
      case K::Downloading: return fail(fmt::format("Model {} is currently downloading", name));
      case K::Error: return fail(fmt::format("Model {} has error: {}", name, entry.status.error));
      case K::Corrupted: return fail(fmt::format("Model {} is corrupted and cannot be loaded", name));
    }
    if (auto current = current_model_.get()) {
      if (*current == name) {
        log::info(kEngineTarget, "Model {} is already loaded, skipping reload", name);
        return ok();
      }
      log::info(kEngineTarget, "Unloading current model '{}' before loading '{}'", *current, name);
      unload_model();
    }
    log::info(kEngineTarget, "Loading model: {}", name);
    const audio::HardwareProfile& hw = audio::hardware_profile();
    const unsigned threads = std::min<unsigned>(hw.cpu_cores, 8);
    // The hardware profile only sees a GPU runtime on the machine; ggml must also have a GPU device.
    const ComputeBackend backend = compute_backend();
    const bool use_gpu = hw.has_gpu_acceleration && backend.gpu;
    log::info(kEngineTarget, "Whisper acceleration: compiled_backend={} runtime_gpu={} use_gpu={} flash_attn={}",
              backend.name, audio::gpu_type_name(hw.gpu_type), use_gpu, false);

    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = use_gpu;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_mem_size = 134217728;
    const std::string file = path_text(entry.path);
    whisper_context* raw = whisper_init_from_file_with_params_no_state(file.c_str(), params);
    if (!raw)
      return fail(fmt::format("Failed to load model {}: {}", name, "whisper.cpp could not create a context from the file"));
    auto context = std::make_shared<Context>(raw);
    current_context_.set(std::move(context));
    current_model_.set(name);
    log::info(kEngineTarget, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})",
              name, use_gpu ? backend.name + " GPU acceleration" : std::string("CPU"),
              audio::performance_tier_name(hw.performance_tier), 2, fmt::format("Some({})", threads));
    return ok();
  });
}

bool WhisperEngine::unload_model() {
  return current_context_.write([&](std::shared_ptr<Context>& context) {
    const bool loaded = context != nullptr;
    if (loaded) {
      context.reset();
      log::info(kEngineTarget, "📉Whisper model unloaded");
    }
    current_model_.set(std::nullopt);
    return loaded;
  });
}

bool WhisperEngine::is_model_loaded() const {
  return current_context_.read([](const std::shared_ptr<Context>& c) { return c != nullptr; });
}

std::optional<std::string> WhisperEngine::get_current_model() const { return current_model_.get(); }

}  // namespace vl::whisper_engine
