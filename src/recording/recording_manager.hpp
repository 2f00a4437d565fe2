#pragma once
// The owner of one running meeting recording's parts (recording state, capture streams, audio
// pipeline, saver, device monitor) and the slot that holds it while it runs.
//
// The recording service's `manager` slot is the only way to reach the running recording. Lock it,
// use the manager while the guard lives, let the guard go:
//
//     auto held = service.manager.lock();        // blocks other users of the slot
//     if (!held) return fail("Recording not active");
//     auto event = held->try_next_device_event();
//
// Rules: hold the guard only for work that does not wait (a manual device reconnection is the
// one exception: it holds the guard for the whole stream rebuild); take the slot before
// the recording state's own locks; never destroy a manager while holding the guard (take() it
// out first and let it go after unlocking: its destruction waits for the pipeline thread).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/stream.hpp"
#include "audio/devices/device_monitor.hpp"
#include "audio/devices/host.hpp"
#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "recording/recording_saver.hpp"
#include "recording/recording_state.hpp"
#include "recording/ordered_stop.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::audio {

// The three recording preferences the manager start uses.
struct RecordingStartOptions {
  bool auto_save = true;
  bool transcribe_microphone = true;
  bool transcribe_system_audio = true;
};

// Where a manager reaches the outside world besides its host; every member left empty means the
// real one, except the runtime of the voice-activity model, without which no pipeline starts.
struct RecordingManagerEnv {
  DeviceLister device_lister;                          // the host's device list
  std::optional<std::filesystem::path> vad_model;      // default_silero_model_path()
  std::shared_ptr<const OnnxRuntime> onnx;
  rt::Clock* clock = nullptr;                          // rt::default_clock()
  RecordingSaverOptions saver{};
};

class RecordingManager final : public StoppableRecording {
 public:
  // An idle manager on `host` (non-null, kept until the manager goes): a fresh state, a stream
  // holder without streams, no pipeline, a default saver and an idle device monitor. Never fails.
  explicit RecordingManager(std::shared_ptr<AudioHost> host, RecordingManagerEnv env = {});
  // Runs RecordingState::cleanup, then releases the parts (streams stop, the pipeline thread is
  // awaited, the saver's accumulation task ends, the monitor stops).
  ~RecordingManager() override;
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Starts, in this order: the saver (meeting folder, metadata, checkpoint writer), the state,
  // the pipeline, after 50 ms the microphone and then the system stream (a failed microphone
  // stream does not keep the system stream from starting), the device monitor. Answers the
  // receiving end of the speech-segment channel (closed when the pipeline ends). Errors: the
  // saver's or the pipeline's text, or "No audio streams could be created".
  Result<ChunkSender> start_recording(AudioDeviceRef microphone, AudioDeviceRef system,
                                      RecordingStartOptions options);

  // The stop's steps (StoppableRecording): monitor, state, streams, pipeline flush, state reset;
  // and the final save. Neither fails; inner failures are logged.
  void stop_streams_with_flush() override;
  Status save_recording(shell::App& app) override;
  std::optional<std::filesystem::path> meeting_folder() const override;
  std::optional<std::string> meeting_name() const override;
  std::vector<TranscriptFileSegment> transcript_segments() const override;
  std::shared_ptr<IncrementalAudioSaver> take_unfinished_audio() override;
  std::vector<MissingStretch> missing_stretches() const override;

  // Rebuilds the capture stream of `type` on the device named `name` when the device list has
  // it. True when rebuilt, false when the device is not there yet, or the stream's error. Call
  // it with the manager slot held.
  Result<bool> reconnect_device(std::string_view name, MonitoredDeviceType type);

  // The oldest device event of the running recording's monitor, without waiting.
  std::optional<DeviceEvent> try_next_device_event();

  const std::shared_ptr<RecordingState>& state() const { return state_; }
  RecordingSaver& saver() { return saver_; }
  const RecordingSaver& saver() const { return saver_; }
  // 0 to 2: the microphone and system slots of the stream holder that hold a stream.
  std::size_t active_stream_count() const;
  // The running pipeline's activity count (see AudioPipeline); 0 without a pipeline.
  std::uint64_t activity_count() const { return pipeline_manager_ ? pipeline_manager_->activity_count() : 0; }

 private:
  std::shared_ptr<AudioHost> host_;
  RecordingManagerEnv env_;
  std::shared_ptr<RecordingState> state_;
  AudioStreamManager stream_manager_;
  std::optional<AudioPipelineManager> pipeline_manager_;
  RecordingSaver saver_;
  // The active duration when the streams stopped; the state forgets it in its clean-up.
  std::optional<double> stopped_duration_;
  std::optional<AudioDeviceMonitor> device_monitor_;
};

// The slot of the running recording's manager.
class RecordingManagerSlot {
 public:
  // The slot while it is locked; null inside when empty.
  class Guard {
   public:
    explicit operator bool() const { return static_cast<bool>(*value_); }
    RecordingManager* operator->() const { return value_->get(); }
    RecordingManager& operator*() const { return **value_; }
    RecordingManager* get() const { return value_->get(); }

   private:
    friend class RecordingManagerSlot;
    Guard(std::mutex& mutex, std::unique_ptr<RecordingManager>& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<RecordingManager>* value_;
  };

  Guard lock() { return Guard(mutex_, manager_); }
  // Takes the manager out, leaving the slot empty.
  std::unique_ptr<RecordingManager> take();
  // Stores `manager` and answers the one it replaced (destroy that after the call returns).
  std::unique_ptr<RecordingManager> replace(std::unique_ptr<RecordingManager> manager);

 private:
  std::mutex mutex_;
  std::unique_ptr<RecordingManager> manager_;
};

}  // namespace vl::audio
