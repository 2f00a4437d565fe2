/*
 * Connects the recording service to transcription, the database and the auto-stop watcher by
 * filling in its hooks. connect_recording_lifecycle() installs the callbacks, and the one that
 * spawns transcription returns a task object whose work runs on a background thread of the
 * service. That object and its thread share a control, through which a stop can hand the remaining
 * answers over or give the remote service up. The other functions read the custom vocabulary from
 * the database and stop a running recording before exit.
 */
#include "recording/lifecycle_wiring.hpp"

#include <memory>
#include <condition_variable>
#include <mutex>

#include "recording/auto_stop_watcher.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_manager.hpp"
#include "recording/recording_service.hpp"
#include "recording/recording_start.hpp"
#include "transcription/engine.hpp"
#include "transcription/transcript_config.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/worker.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

// The transcription task on a thread of the recording service; wait() waits for its end. A task
// whose remote service still has segments when the recording stops is handed over and runs on,
// its answers going to the stored meeting, until it ends or the program's end gives it up; the
// service's shutdown joins it.
class TranscriptionThread final : public TranscriptionTask {
 public:
  // The background function holds its own pointer to the task, so the object lives until the
  // thread is done even if the caller drops it. `app` is captured by reference and must outlive
  // that thread. Returns null when the service takes no more background work.
  static std::shared_ptr<TranscriptionTask> start(RecordingService& service,
                                                  std::shared_ptr<transcription::TranscriptionService> transcription,
                                                  shell::App& app, ChunkSender segments,
                                                  std::shared_ptr<transcription::TranscriptChannel> transcripts) {
    auto task = std::make_shared<TranscriptionThread>();
    const bool started = service.run_in_background([task, transcription = std::move(transcription), &app,
                                                    segments = std::move(segments),
                                                    transcripts = std::move(transcripts)](std::stop_token) {
      transcription::run_transcription_task(*transcription, app, segments, transcripts, task->control_);
      // Reached once the whole task has returned, so after a hand-over wait() also lasts until the
      // late answers are done.
      task->finish();
    });
    if (!started) {
      log::warn("app_lib", "The program is shutting down; the recording is not transcribed");
      return nullptr;
    }
    return task;
  }

  // The predicate makes it fine to call this after the end or from several threads.
  Status wait() override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    return ok();
  }

  void give_up_service() override { control_->give_up_service(); }
  bool hand_over(std::shared_ptr<transcription::LateTranscripts> late) override {
    return control_->hand_over(std::move(late));
  }

 private:
  // done_ changes under the mutex, so a waiter that has just tested it cannot miss the
  // notification.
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
  // Created with the task, so give_up_service() and hand_over() have a control to act on even
  // before the thread starts running.
  std::shared_ptr<transcription::TranscriptionControl> control_ = std::make_shared<transcription::TranscriptionControl>();
};

}  // namespace

// Without an open database the vocabulary is empty, which is not treated as an error.
std::vector<std::string> load_custom_vocabulary(shell::App& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) return {};
  return load_custom_vocabulary(state->db_manager.pool());
}

void stop_recording_for_exit(RecordingService& service, shell::App& app) {
  // Lets a start or stop under way complete first; is_recording read earlier could describe a
  // state about to change.
  service.lifecycle.wait_idle();
  if (!service.is_recording.load()) return;
  log::info("app_lib", "A recording is running; stopping and saving it before exit");
  // A failure is only logged, so it does not keep the program from exiting.
  if (auto stopped = stop_recording_and_save(service, app, RecordingArgs{}, service.hooks()); !stopped)
    log::error("app_lib", "Failed to stop the recording before exit: {}", stopped.error_text());
}

// The hooks keep references to `service` and `detector`, which must live as long as the hooks can
// be called. The transcription service is shared, and each hook that uses it holds a copy of the
// pointer.
void connect_recording_lifecycle(RecordingService& service,
                                 std::shared_ptr<transcription::TranscriptionService> transcription,
                                 const MeetingAppDetector& detector) {
  service.update_hooks([&service, &detector, transcription = std::move(transcription)](RecordingHooks& h) {
    h.take_recording = [&service]() -> std::shared_ptr<StoppableRecording> { return service.manager.take(); };
    h.clear_recording_vocabulary = [transcription] { transcription->set_recording_vocabulary({}); };
    // A missing database or an unreadable configuration is returned as an error, not as an empty
    // provider.
    h.transcript_provider = [](shell::App& app) -> Result<std::optional<std::string>> {
      auto state = app.try_state<database::AppState>();
      if (!state) return fail("Database not initialized");
      auto config = transcription::api_get_transcript_config(*state);
      if (!config) return config.error();
      return std::optional<std::string>(config->provider);
    };
    h.store_meeting = store_stopped_recording;
    h.hold_unsaved = hold_unsaved_recording;
    h.start_chosen_devices = start_recording_chosen_devices;
    h.start_default_devices = start_recording_default_devices;
    h.validate_transcription_ready = transcription::validate_transcription_model_ready;
    h.spawn_transcription = [&service, transcription](shell::App& app, ChunkSender segments,
                                                      std::shared_ptr<transcription::TranscriptChannel> transcripts) {
      return TranscriptionThread::start(service, transcription, app, std::move(segments), std::move(transcripts));
    };
    h.reset_speech_detected = [transcription] { transcription->speech_detected_emitted.store(false); };
    // The sources are built anew for each run, and the generation and stop token are passed
    // through to the watcher.
    h.run_auto_stop = [&service, &detector](shell::App& app, std::uint64_t generation, std::stop_token stop) {
      run_auto_stop(app, generation, default_auto_stop_sources(service, detector), std::move(stop));
    };
  });
}

}  // namespace vl::audio
