/*
 * Builds the parts of one meeting recording and takes them through start, stop, device
 * reconnection and the final save. Capture streams and pipeline are joined by the shared recording
 * state; the pipeline also gets the saver's sender and the segment channel that a start hands back
 * to its caller. A stop should come before the save, because it keeps the active duration that the
 * save writes. The slot only moves ownership under its mutex, which leaves the destruction of a
 * manager to the caller, outside the lock.
 */
#include "recording/recording_manager.hpp"

#include <chrono>

#include "audio/capture/recording_adapters.hpp"
#include "audio/devices/device_detection.hpp"
#include "audio/devices/discovery.hpp"
#include "recording/reconnection.hpp"
#include "support/log.hpp"

namespace vl::audio {

namespace {

constexpr std::string_view kTarget = "app_lib::audio::recording_manager";

std::shared_ptr<CaptureTarget> capture_target_for(const std::shared_ptr<RecordingState>& state) {
  // The callbacks hold the state weakly, so they do not prolong its life, and a device change that
  // arrives after it is gone is dropped.
  std::weak_ptr<RecordingState> weak = state;
  return make_capture_target(
      state,
      [weak](const AudioDeviceRef& d) {
        if (auto s = weak.lock()) s->set_microphone_device(d);
      },
      [weak](const AudioDeviceRef& d) {
        if (auto s = weak.lock()) s->set_system_device(d);
      });
}

struct DeviceLabel {
  std::string name;
  std::string kind;
};

DeviceLabel describe_device(const AudioDeviceRef& device, std::string_view absent) {
  // Without a device, the absent text becomes the name and the kind is Unknown. Otherwise the kind
  // is detected from the name and the recording rate, as no stream is open yet.
  if (!device) return {std::string(absent), std::string(device_kind_name(AudioDeviceKind::Unknown))};
  return {device->name, std::string(device_kind_name(detect_device_type(device->name, 512, kRecordingSampleRate)))};
}

}  // namespace

// Members are initialised in the order the class declares them, so the host, environment and state
// exist before the stream holder and saver read them. Both parameters have been moved from by
// then, which is why everything after uses the members.
RecordingManager::RecordingManager(std::shared_ptr<AudioHost> host, RecordingManagerEnv env)
    : host_(std::move(host)),
      env_(std::move(env)),
      state_(RecordingState::create(env_.clock ? *env_.clock : rt::default_clock())),
      stream_manager_(capture_target_for(state_), *host_),
      saver_(env_.saver) {
  // The lambda owns its own share of the host, so a copy of the lister stays usable wherever it is
  // kept.
  if (!env_.device_lister) env_.device_lister = [host = host_] { return list_audio_devices(*host); };
  device_monitor_.emplace(env_.device_lister, env_.clock ? *env_.clock : rt::default_clock());
}

RecordingManager::~RecordingManager() {
  state_->cleanup();
  // Parts go in their start order: capture first, so nothing feeds a pipeline that is ending.
  stream_manager_.stop_all();
  // Left to the implicit order, members would go in reverse declaration order: the saver would be
  // destroyed before the pipeline, whose callback still calls it.
  pipeline_manager_.reset();
  device_monitor_.reset();
}

Result<ChunkSender> RecordingManager::start_recording(AudioDeviceRef microphone, AudioDeviceRef system,
                                                      RecordingStartOptions options) {
  log::info(kTarget, "Starting recording manager (auto_save: {})", options.auto_save);
  auto segments = std::make_shared<ChunkChannel>();

  auto saver_sender = saver_.start(options.auto_save);
  // The saver starts first, so its failure returns before the state or a pipeline has been
  // touched.
  if (!saver_sender) return saver_sender.error();

  state_->start();
  // Forgets the duration of an earlier run, which save_recording would otherwise prefer to the
  // state's own value.
  stopped_duration_.reset();

  const DeviceLabel mic = describe_device(microphone, "No Microphone");
  const DeviceLabel sys = describe_device(system, "No System Audio");
  // The saver is told of a missing device as an empty optional, while the pipeline gets a
  // placeholder name such as "No Microphone".
  saver_.update_device_info(microphone ? std::optional<std::string>(microphone->name) : std::nullopt,
                            system ? std::optional<std::string>(system->name) : std::nullopt);

  std::optional<std::filesystem::path> track_folder;
  // Read after the saver's start. Without auto-save the pipeline gets no folder, whatever the
  // saver would answer.
  if (options.auto_save) track_folder = saver_.meeting_folder();

  PipelineConfig config;
  config.recording = state_;
  config.transcription = segments;
  config.sample_rate = kRecordingSampleRate;
  config.saver = *saver_sender;
  config.microphone_name = mic.name;
  config.microphone_kind = mic.kind;
  config.system_name = sys.name;
  config.system_kind = sys.kind;
  config.transcribe_microphone = options.transcribe_microphone;
  config.transcribe_system_audio = options.transcribe_system_audio;
  config.meeting_folder = track_folder;
  config.system_track = system_audio_track_factory();
  // The pipeline ends before the saver goes (the destructor resets it first).
  config.system_track_saving = [this](bool saving, double at_seconds, const std::vector<SilencedStretch>& silenced,
                                      bool ended) {
    std::vector<MissingStretch> missing;
    // Each stretch keeps its times and gains a source and a reason: one that starts at 12 s and
    // lasts 3 s is noted as system audio missing from 12 s for 3 s because the disk was full.
    for (const auto& stretch : silenced)
      missing.push_back({kMissingSystemAudio, stretch.start_seconds, stretch.length_seconds, kDiskFullReason});
    saver_.note_system_track(saving, at_seconds, missing, ended);
  };
  if (env_.vad_model) config.vad_model = *env_.vad_model;
  config.onnx = env_.onnx;
  rt::Clock& clock = env_.clock ? *env_.clock : rt::default_clock();
  pipeline_manager_.emplace();
  if (auto started = pipeline_manager_->start_audio_pipeline(config, clock); !started) {
    // Undoes the state's start and drops the pipeline holder, so activity_count() answers 0 again.
    state_->stop();
    pipeline_manager_.reset();
    return started.error();
  }

  clock.sleep_for(std::chrono::milliseconds(50));

  // The holder ends its start at a failed microphone; a recording still takes the system stream.
  auto streams = stream_manager_.start_audio_streams(microphone, system);
  // The retry needs both devices requested and an empty microphone slot. If the microphone opened
  // and the system stream failed, nothing is retried and the recording goes on with the microphone
  // alone.
  if (!streams && microphone && system && !stream_manager_.has_microphone_stream())
    streams = stream_manager_.start_audio_streams(nullptr, system);
  // Success is judged by the slots and not by the result above, so one open stream is enough. On
  // this return the state and pipeline are still set up; the manager's destructor takes them down.
  if (!stream_manager_.has_microphone_stream() && !stream_manager_.has_system_stream())
    return fail("No audio streams could be created");

  if (device_monitor_) {
    // A monitor that does not start is only logged: the recording goes on without device events.
    if (auto monitored = device_monitor_->start_device_monitor(microphone, system); !monitored)
      log::warn(kTarget, "Failed to start device monitoring: {}", monitored.error_text());
    else
      log::info(kTarget, "✅ Device monitoring started");
  }

  log::info(kTarget, "Recording manager started successfully with {} active streams", active_stream_count());
  return segments;
}

void RecordingManager::stop_streams_with_flush() {
  // The stop helper takes the pipeline by reference, so a manager that never started one gets an
  // idle one here.
  if (!pipeline_manager_) pipeline_manager_.emplace();
  stopped_duration_ = audio::stop_streams_with_flush(device_monitor_ ? &*device_monitor_ : nullptr, *state_,
                                                     stream_manager_, *pipeline_manager_);
}

Status RecordingManager::save_recording(shell::App& app) {
  // The test is on the optional and not on the number, so a kept duration of 0.0 still wins. The
  // state's value serves a save that had no stop before it.
  return audio::save_recording(app, stopped_duration_ ? stopped_duration_ : state_->active_duration(), saver_);
}

std::optional<std::filesystem::path> RecordingManager::meeting_folder() const { return saver_.meeting_folder(); }

std::optional<std::string> RecordingManager::meeting_name() const { return saver_.meeting_name(); }

std::shared_ptr<IncrementalAudioSaver> RecordingManager::take_unfinished_audio() { return saver_.take_unfinished_audio(); }

std::vector<MissingStretch> RecordingManager::missing_stretches() const {
  auto metadata = saver_.metadata();
  return metadata ? metadata->missing : std::vector<MissingStretch>();
}

std::vector<TranscriptFileSegment> RecordingManager::transcript_segments() const {
  return saver_.saved_transcript_segments();
}

Result<bool> RecordingManager::reconnect_device(std::string_view name, MonitoredDeviceType type) {
  auto done = audio::reconnect_device(*state_, stream_manager_, name, type, env_.device_lister,
                                      env_.clock ? *env_.clock : rt::default_clock());
  // The noted loss is cleared only after a rebuild. On an error, or on false for a device that is
  // not back yet, it stays.
  if (done && *done) state_->clear_disconnected_device(monitored_type_name(type));
  return done;
}

std::optional<DeviceEvent> RecordingManager::try_next_device_event() {
  if (!device_monitor_) return std::nullopt;
  auto event = device_monitor_->try_next_event();
  // The state keeps the loss for a page that opens after its event was handed over.
  if (event && event->kind == DeviceEvent::Kind::DeviceDisconnected) {
    // The direction is derived from the device type: a microphone gives Input, anything else
    // Output.
    const auto direction =
        event->device_type == MonitoredDeviceType::Microphone ? DeviceDirection::Input : DeviceDirection::Output;
    state_->set_disconnected_device({std::make_shared<const AudioDevice>(AudioDevice{event->device_name, direction}),
                                     std::string(monitored_type_name(event->device_type))});
  }
  return event;
}

std::size_t RecordingManager::active_stream_count() const {
  return (stream_manager_.has_microphone_stream() ? 1 : 0) + (stream_manager_.has_system_stream() ? 1 : 0);
}

std::unique_ptr<RecordingManager> RecordingManagerSlot::take() {
  std::lock_guard lock(mutex_);
  // Moving out of a unique_ptr leaves it null, which is what marks the slot as empty.
  return std::move(manager_);
}

std::unique_ptr<RecordingManager> RecordingManagerSlot::replace(std::unique_ptr<RecordingManager> manager) {
  std::lock_guard lock(mutex_);
  // After the swap the parameter holds the old manager and carries it out as the return value, so
  // no manager is destroyed under the lock.
  std::swap(manager_, manager);
  return manager;
}

}  // namespace vl::audio
