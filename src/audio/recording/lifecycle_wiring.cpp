/*
 * Plugs the speech engines, transcription, the database and the recording slot into the
 * lifecycle's hooks, so the lifecycle reaches them only through function objects. The engines are
 * wrapped in a common SpeechEngine adapter, and transcription runs on its own thread behind a
 * TranscriptionTask handle. The hooks must be installed before a start or stop relies on them. The
 * exit path goes through the same stop-and-save call as other stops, after waiting for the
 * lifecycle to fall idle.
 */
#include "audio/recording/lifecycle_wiring.hpp"

#include <memory>
#include <thread>

#include "audio/recording/auto_stop_watcher.hpp"
#include "audio/recording/recording_lifecycle.hpp"
#include "audio/recording/recording_manager.hpp"
#include "audio/recording/recording_start.hpp"
#include "audio/transcription/engine.hpp"
#include "audio/transcription/transcript_config.hpp"
#include "audio/transcription/vocabulary.hpp"
#include "audio/transcription/worker.hpp"
#include "database/state.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "whisper_engine/neighbours.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::audio {
namespace {

// Forwards to an engine class that need not derive from SpeechEngine; a type fits if it has these
// two methods. The shared pointer keeps the engine alive while the adapter is in use.
template <typename Engine>
class EngineModel final : public SpeechEngine {
 public:
  explicit EngineModel(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::optional<std::string> get_current_model() override { return engine_->get_current_model(); }
  bool unload_model() override { return engine_->unload_model(); }

 private:
  std::shared_ptr<Engine> engine_;
};

template <typename Engine>
std::shared_ptr<SpeechEngine> engine_model(std::shared_ptr<Engine> engine) {
  // A missing engine stays null, so callers can test for it; a wrapper around null would crash on
  // its first call.
  if (!engine) return nullptr;
  return std::make_shared<EngineModel<Engine>>(std::move(engine));
}

// The transcription task on a thread of its own; wait() joins it.
class TranscriptionThread final : public TranscriptionTask {
 public:
  // The thread starts here. It captures its own copy of `segments` and nothing of this object,
  // which is what lets it outlive the handle; `app` is held by reference and must outlive the
  // thread.
  TranscriptionThread(shell::App& app, ChunkSender segments)
      : thread_([&app, segments = std::move(segments)] { transcription::run_transcription_task(app, segments); }) {}
  ~TranscriptionThread() override {
    // A task given up at the stop's limit runs on by itself.
    if (thread_.joinable()) thread_.detach();
  }
  Status wait() override {
    // The lock makes a second waiter block until the first join is done; it then finds the thread
    // no longer joinable and returns.
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
    return ok();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

}  // namespace

std::vector<std::string> load_custom_vocabulary(shell::App& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) return {};
  return load_custom_vocabulary(state->db_manager.pool());
}

void stop_recording_for_exit(shell::App& app) {
  // Must come before the flag is read: a start still under way could otherwise be missed.
  LifecycleLock::wait_idle();
  if (!IS_RECORDING.load()) return;
  log::info("app_lib", "A recording is running; stopping and saving it before exit");
  // A failure is only logged, so the exit goes ahead.
  if (auto stopped = stop_recording_and_save(app, RecordingArgs{}); !stopped)
    log::error("app_lib", "Failed to stop the recording before exit: {}", stopped.error_text());
}

void install_recording_lifecycle() {
  whisper_engine::set_custom_vocabulary_loader([](shell::App& app) { return load_custom_vocabulary(app); });
  update_recording_hooks([](RecordingHooks& h) {
    h.take_recording = []() -> std::shared_ptr<StoppableRecording> { return RECORDING_MANAGER.take(); };
    h.clear_whisper_context = [] {
      whisper_engine::set_context_bias(std::nullopt);
      whisper_engine::clear_auto_language_lock();
    };
    h.clear_recording_vocabulary = [] { transcription::set_recording_vocabulary({}); };
    h.transcript_provider = [](shell::App& app) -> Result<std::optional<std::string>> {
      auto state = app.try_state<database::AppState>();
      if (!state) return fail("Database not initialized");
      auto config = transcription::api_get_transcript_config(*state);
      if (!config) return config.error();
      return std::optional<std::string>(config->provider);
    };
    // The engine is looked up at each call, not at installation, so one created or replaced later
    // is found.
    h.whisper_engine = [] { return engine_model(whisper_engine::shared_engine()); };
    h.parakeet_engine = [] { return engine_model(parakeet::shared_engine()); };
    h.start_chosen_devices = start_recording_chosen_devices;
    h.start_default_devices = start_recording_default_devices;
    h.validate_transcription_ready = transcription::validate_transcription_model_ready;
    h.set_whisper_context_bias = whisper_engine::set_context_bias;
    h.set_vocabulary_bias = whisper_engine::set_vocabulary_bias;
    h.clear_auto_language_lock = [] { whisper_engine::clear_auto_language_lock(); };
    h.spawn_transcription = [](shell::App& app, ChunkSender segments) -> std::shared_ptr<TranscriptionTask> {
      return std::make_shared<TranscriptionThread>(app, std::move(segments));
    };
    h.reset_speech_detected = [] { transcription::SPEECH_DETECTED_EMITTED.store(false); };
    h.run_auto_stop = [](shell::App& app, std::uint64_t generation) { run_auto_stop(app, generation); };
  });
}

}  // namespace vl::audio
