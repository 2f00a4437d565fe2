#pragma once
// The one ordered stop of a running meeting recording: capture ends, the pipeline is flushed and
// awaited, the transcription task is awaited (bounded), the speech model is unloaded, the meeting
// folder gets its final save (bounded) and is stored as one meeting of the library, the recording
// flag is cleared and the interface is told.
// The subsystems the stop reaches (transcription, speech engines, tray, the recording slot) plug
// in through the RecordingHooks the composition root gives the recording service; a hook nobody
// has filled is skipped and logged, never counted as done.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_saver.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "speech/local_engine.hpp"
#include "support/result.hpp"
#include "transcription/late_transcripts.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::audio {

class AudioDeviceMonitor;
class AudioPipelineManager;
class AudioStreamManager;
class RecordingSaver;
class RecordingState;

// What the stop needs of the running recording (its manager implements it).
class StoppableRecording {
 public:
  virtual ~StoppableRecording() = default;
  // Monitor, state, streams and pipeline stopped; never fails (inner failures are logged).
  virtual void stop_streams_with_flush() = 0;
  // The final save; a failure is logged inside and answered, so that the stop can say why the
  // recording's files are not complete.
  virtual Status save_recording(shell::App& app) = 0;
  virtual std::optional<std::filesystem::path> meeting_folder() const = 0;
  virtual std::optional<std::string> meeting_name() const = 0;
  // The transcript segments as the final save wrote them to transcripts.json.
  virtual std::vector<TranscriptFileSegment> transcript_segments() const { return {}; }
  // After a failed final save: the checkpoint writer with the audio it still holds, taken out of
  // the recording so that the save can be tried again (null when there is none).
  virtual std::shared_ptr<IncrementalAudioSaver> take_unfinished_audio() { return nullptr; }
  // What the recording lacks, as its metadata holds it (also what a full disk kept off the file).
  virtual std::vector<MissingStretch> missing_stretches() const { return {}; }
};

// What the stop hands on for the library, once the recording's folder has had its final save.
struct StoppedRecording {
  std::filesystem::path folder;
  std::string folder_text;  // the folder as the interface receives it in `recording-stopped`
  std::string title;        // the recording's meeting name, "Meeting" without one
  std::vector<TranscriptFileSegment> segments;
  // Set when the final save failed: what it could not write.
  std::shared_ptr<IncrementalAudioSaver> unfinished_audio;
  // What the recording lacks, for its metadata.json once it can be written.
  std::vector<MissingStretch> missing;
};

// The running recording's transcription task.
class TranscriptionTask {
 public:
  virtual ~TranscriptionTask() = default;
  // Blocks until the task has ended; a failure when it ended abnormally.
  virtual Status wait() = 0;
  // Hands what a remote transcription service has not answered yet to `late` and returns at
  // once: its answers go on in the background (see TranscriptionControl::hand_over). False for a
  // local engine, whose work the stop waits for.
  virtual bool hand_over(std::shared_ptr<transcription::LateTranscripts>) { return false; }
  // Gives up what waits for a remote service at once (the program's end). A local engine's work
  // goes on.
  virtual void give_up_service() {}
};

struct RecordingHooks {
  // Takes the running recording out of its slot (the slot is left empty).
  std::function<std::shared_ptr<StoppableRecording>()> take_recording;
  // Clears the Whisper prompt text and auto-language lock.
  std::function<void()> clear_whisper_context;
  // Sets the recording's custom vocabulary to the empty list.
  std::function<void()> clear_recording_vocabulary;
  // The configured transcription provider (none when no configuration is stored).
  std::function<Result<std::optional<std::string>>(shell::App&)> transcript_provider;
  // The engines whose model the stop unloads, or null while an engine is not made.
  std::function<std::shared_ptr<speech::ModelHolder>()> whisper_engine;
  std::function<std::shared_ptr<speech::ModelHolder>()> parakeet_engine;
  std::function<void(shell::App&)> update_tray_menu;
  // Stores the stopped recording as its folder's one meeting; answers the meeting's id.
  std::function<Result<std::string>(shell::App&, const StoppedRecording&)> store_meeting;
  // A recording whose final save failed, kept (with its transcript and the audio not written) to
  // be offered among the recordings not in the library at once.
  std::function<Status(shell::App&, StoppedRecording)> hold_unsaved;
  // The two ways of starting a recording, and the recording-started notification.
  std::function<Status(shell::App&, std::optional<std::string> microphone, std::optional<std::string> system,
                       std::optional<std::string> meeting)>
      start_chosen_devices;
  std::function<Status(shell::App&, std::optional<std::string> meeting)> start_default_devices;
  std::function<Status(shell::App&, std::optional<std::string> meeting)> show_recording_started_notification;
  std::function<Status(shell::App&)> show_recording_stopped_notification;

  // What the start sequence reaches before and after the manager starts.
  // Fails with the text the user reads when the configured engine cannot transcribe.
  std::function<Status(shell::App&)> validate_transcription_ready;
  std::function<void(std::optional<std::string> meeting_title)> set_whisper_context_bias;
  // Loads the custom vocabulary into the Whisper prompt and the recording's corrections.
  std::function<void(shell::App&)> set_vocabulary_bias;
  std::function<void()> clear_auto_language_lock;
  // Starts the transcription of the segments the pipeline sends, its transcripts going to
  // `transcripts` (the saver's channel); the task ends once the segments close.
  std::function<std::shared_ptr<TranscriptionTask>(shell::App&, ChunkSender segments,
                                                   std::shared_ptr<transcription::TranscriptChannel> transcripts)>
      spawn_transcription;
  // Forgets that the first speech of a recording was announced.
  std::function<void()> reset_speech_detected;
  // The auto-stop watcher of one recording (blocks until it ends or `stop` is requested).
  std::function<void(shell::App&, std::uint64_t generation, std::stop_token stop)> run_auto_stop;
};

class RecordingService;

// Rebuilds the tray menu with `hooks.update_tray_menu` after 100 ms on a thread of the service,
// not waited for; logged and skipped while no tray is connected.
void refresh_tray_later(RecordingService& service, shell::App& app, const RecordingHooks& hooks);

struct ShutdownLimits {
  // How long the stop lets a remote transcription service answer what is queued before it gives
  // it up (the stop must not hang on a service that never answers).
  rt::Clock::Duration service_answer = std::chrono::seconds(2);
  rt::Clock::Duration transcription = std::chrono::seconds(600);
  rt::Clock::Duration transcript_config = std::chrono::seconds(30);
  rt::Clock::Duration save = std::chrono::seconds(300);
  rt::Clock::Duration progress_interval = std::chrono::milliseconds(500);
};

// The stop itself, with the service's hooks. A second stop while one runs is refused with
// "Recording is already being stopped"; a start that is finishing is waited for; without a
// recording it succeeds and does nothing. The first form fails with kNoRecordingService when the
// App has no recording service.
Status stop_recording_and_save(shell::App& app, const RecordingArgs& args);
Status stop_recording_and_save(RecordingService& service, shell::App& app, const RecordingArgs& args,
                               const RecordingHooks& hooks, const ShutdownLimits& limits = {},
                               rt::Clock& clock = rt::default_clock());

// The manager's stop of its parts: monitor (when there is one), state, streams, pipeline flush.
// Gives the active duration (pauses excluded) at the moment the streams stopped.
std::optional<double> stop_streams_with_flush(AudioDeviceMonitor* monitor, RecordingState& state,
                                              AudioStreamManager& streams, AudioPipelineManager& pipeline);
// The manager's final save through the saver with the recording's active duration.
Status save_recording(shell::App& app, std::optional<double> active_duration, RecordingSaver& saver);

// The body of the two start commands that take device names: the chosen-device start when a name
// is given, else the default-device start; on success the recording-started notification (its
// failure is only logged). Without a start hook it fails with "Recording start is not available".
Status start_recording_with_devices_body(shell::App& app, std::optional<std::string> microphone,
                                         std::optional<std::string> system, std::optional<std::string> meeting);
Status start_recording_with_devices_body(shell::App& app, std::optional<std::string> microphone,
                                         std::optional<std::string> system, std::optional<std::string> meeting,
                                         const RecordingHooks& hooks);

}  // namespace vl::audio
