#include "recording/lifecycle_wiring.hpp"

#include <memory>
#include <condition_variable>
#include <mutex>

#include "recording/auto_stop_watcher.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_start.hpp"
#include "transcription/engine.hpp"
#include "transcription/transcript_config.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/worker.hpp"
#include "database/state.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::audio {
namespace {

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
  if (!engine) return nullptr;
  return std::make_shared<EngineModel<Engine>>(std::move(engine));
}

// The transcription task on a thread of the recording service; wait() waits for its end. A task
// given up at the stop's limit runs on until the service's shutdown joins it.
class TranscriptionThread final : public TranscriptionTask {
 public:
  static std::shared_ptr<TranscriptionTask> start(RecordingService& service,
                                                  std::shared_ptr<transcription::TranscriptionService> transcription,
                                                  shell::App& app, ChunkSender segments,
                                                  std::shared_ptr<transcription::TranscriptChannel> transcripts) {
    auto task = std::make_shared<TranscriptionThread>();
    const bool started = service.run_in_background([task, transcription = std::move(transcription), &app,
                                                    segments = std::move(segments),
                                                    transcripts = std::move(transcripts)](std::stop_token) {
      transcription::run_transcription_task(*transcription, app, segments, transcripts);
      task->finish();
    });
    if (!started) {
      log::warn("app_lib", "The program is shutting down; the recording is not transcribed");
      return nullptr;
    }
    return task;
  }

  Status wait() override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    return ok();
  }

 private:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace

std::vector<std::string> load_custom_vocabulary(shell::App& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) return {};
  return load_custom_vocabulary(state->db_manager.pool());
}

void stop_recording_for_exit(RecordingService& service, shell::App& app) {
  service.lifecycle.wait_idle();
  if (!service.is_recording.load()) return;
  log::info("app_lib", "A recording is running; stopping and saving it before exit");
  if (auto stopped = stop_recording_and_save(service, app, RecordingArgs{}, service.hooks()); !stopped)
    log::error("app_lib", "Failed to stop the recording before exit: {}", stopped.error_text());
}

void connect_recording_lifecycle(RecordingService& service, const SpeechServices& speech,
                                 const MeetingAppDetector& detector) {
  service.update_hooks([&service, &detector, whisper = speech.whisper, parakeet = speech.parakeet,
                        transcription = speech.transcription](RecordingHooks& h) {
    h.take_recording = [&service]() -> std::shared_ptr<StoppableRecording> { return service.manager.take(); };
    h.clear_whisper_context = [whisper] {
      whisper->set_context_bias(std::nullopt);
      whisper->clear_auto_language_lock();
    };
    h.clear_recording_vocabulary = [transcription] { transcription->set_recording_vocabulary({}); };
    h.transcript_provider = [](shell::App& app) -> Result<std::optional<std::string>> {
      auto state = app.try_state<database::AppState>();
      if (!state) return fail("Database not initialized");
      auto config = transcription::api_get_transcript_config(*state);
      if (!config) return config.error();
      return std::optional<std::string>(config->provider);
    };
    h.whisper_engine = [whisper] { return engine_model(whisper->engine()); };
    h.parakeet_engine = [parakeet] { return engine_model(parakeet->engine()); };
    h.start_chosen_devices = start_recording_chosen_devices;
    h.start_default_devices = start_recording_default_devices;
    h.validate_transcription_ready = transcription::validate_transcription_model_ready;
    h.set_whisper_context_bias = [whisper](std::optional<std::string> text) { whisper->set_context_bias(std::move(text)); };
    h.set_vocabulary_bias = [whisper](shell::App& app) { whisper->set_vocabulary_bias(app); };
    h.clear_auto_language_lock = [whisper] { whisper->clear_auto_language_lock(); };
    h.spawn_transcription = [&service, transcription](shell::App& app, ChunkSender segments,
                                                      std::shared_ptr<transcription::TranscriptChannel> transcripts) {
      return TranscriptionThread::start(service, transcription, app, std::move(segments), std::move(transcripts));
    };
    h.reset_speech_detected = [transcription] { transcription->speech_detected_emitted.store(false); };
    h.run_auto_stop = [&service, &detector](shell::App& app, std::uint64_t generation, std::stop_token stop) {
      run_auto_stop(app, generation, default_auto_stop_sources(service, detector), std::move(stop));
    };
  });
}

}  // namespace vl::audio
