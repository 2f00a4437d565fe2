#pragma once
// The pipeline task of a recording: receives the capture chunks of both devices, cuts them into
// aligned 600 ms windows, labels and mixes each window, detects speech and sends each speech
// piece, at 16 kHz and labelled "You" or "Remote", to transcription. Beside that it writes the
// system-output track, hands the mixed audio to the checkpoint writer and keeps chunk metrics.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline/batch_processor.hpp"
#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/frame_labeller.hpp"
#include "audio/pipeline/recording_link.hpp"
#include "audio/pipeline/ring_buffer.hpp"
#include "audio/pipeline/source_timeline.hpp"
#include "audio/pipeline/system_track.hpp"
#include "audio/pipeline/vad.hpp"
#include "runtime/clock.hpp"

namespace vl::audio {

struct PipelineConfig {
  std::shared_ptr<RecordingLink> recording;
  ChunkSender transcription;  // speech pieces go here; closed when the pipeline ends
  std::uint32_t sample_rate = 48000;
  ChunkSender saver;          // optional: mixed windows for the checkpoint writer; closed at the end
  std::string microphone_name;
  std::string microphone_kind = "Unknown";  // "Wired", "Bluetooth" or "Unknown"
  std::string system_name;
  std::string system_kind = "Unknown";
  bool transcribe_microphone = true;
  bool transcribe_system_audio = true;
  std::optional<std::filesystem::path> meeting_folder;
  SystemTrackFactory system_track;  // used when a meeting folder is given
  // Told on the pipeline thread when the system track stops being written (a full disk) and when
  // it is written again, or ends: `at_seconds` where it stopped or resumed, and every stretch it
  // silenced so far.
  SystemTrackSaving system_track_saving;
  std::filesystem::path vad_model = default_silero_model_path();
  std::shared_ptr<const OnnxRuntime> onnx;  // runs the voice-activity model; the pipeline fails to start without it
};

// Everything between capture and transcription; owned by the pipeline thread alone.
class AudioPipeline {
 public:
  // Fails with the voice-activity detector's error.
  static Result<AudioPipeline> create(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config);
  // The same around a given detector (tests).
  static AudioPipeline with_vad(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config, VadProcessor vad);

  AudioPipeline(AudioPipeline&&) = default;

  // The task body: runs until the input channel closes, then flushes, finalizes the system track
  // and closes the transcription and saver channels.
  void run(rt::Clock& clock = rt::default_clock());

  // The steps of the task, public for tests.
  void process_chunk(PipelineAudioChunk chunk);
  void flush_pipeline();
  void dispatch_speech_segments(SpeechSegment segment, const std::string& prefix);
  void send_transcription_chunk(SpeechSegment piece, const std::string& label, const std::string& prefix);
  void set_saver(ChunkSender saver) { saver_sender_ = std::move(saver); }
  void set_system_writer(std::unique_ptr<SystemTrack> writer) { system_writer_ = std::move(writer); }

  const std::string& current_source() const { return current_source_; }
  const SourceTimeline& timeline() const { return timeline_; }
  std::uint64_t next_chunk_id() const { return next_chunk_id_; }
  std::uint64_t chunks_processed() const { return chunks_processed_; }
  const BatchProcessor& metrics() const { return *metrics_; }
  // Raised once per window with system activity and once per window that completed speech; the
  // auto-stop decision reads it. Only ever increases. Safe from any thread.
  std::uint64_t activity_count() const { return activity_->load(); }
  // The counter itself, for a reader that outlives the pipeline's move onto its thread.
  std::shared_ptr<const std::atomic<std::uint64_t>> activity_counter() const { return activity_; }

 private:
  AudioPipeline(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config, VadProcessor vad);
  void process_window(std::span<const float> mic, std::span<const float> sys, double timestamp);
  void confirm_source(const LabelledFrame& frame);
  std::string label_for(double start_ms, double end_ms) const;
  void end();

  VadProcessor vad_;
  AudioRingBuffer ring_;
  // Reused from window to window: the two sides cut from the rings and the labelled mix.
  std::vector<float> mic_window_;
  std::vector<float> sys_window_;
  LabelledFrame frame_;
  std::string current_source_ = "You";
  std::optional<std::string> pending_source_;
  std::uint32_t pending_count_ = 0;
  bool speaker_seen_ = false;
  SourceTimeline timeline_;
  std::unique_ptr<SystemTrack> system_writer_;
  SystemTrackSaving system_track_saving_;
  double last_timestamp_ = 0.0;  // of the last chunk processed
  bool system_failing_ = false;
  std::size_t system_silenced_told_ = 0;  // stretches told so far
  double system_silenced_seconds_told_ = 0.0;  // their length when told
  // Tells a change of the system track's writing since the last call.
  void tell_system_track(bool ended);
  std::unique_ptr<BatchProcessor> metrics_;
  // Shared with the manager, which reads it while the pipeline thread raises it.
  std::shared_ptr<std::atomic<std::uint64_t>> activity_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ChunkChannel> input_;
  ChunkSender transcription_sender_;
  ChunkSender saver_sender_;
  std::shared_ptr<RecordingLink> recording_;
  std::uint64_t next_chunk_id_ = 0;
  std::uint64_t chunks_processed_ = 0;
  std::uint32_t sample_rate_;
  bool transcribe_microphone_;
  bool transcribe_system_audio_;
};

// One per recording: the pipeline thread and the manager's own sender of its input channel.
class AudioPipelineManager {
 public:
  AudioPipelineManager() = default;
  // Closes the input and waits for the thread if force_flush_and_stop did not run.
  ~AudioPipelineManager();
  AudioPipelineManager(const AudioPipelineManager&) = delete;
  AudioPipelineManager& operator=(const AudioPipelineManager&) = delete;

  // Builds the pipeline, gives the recording its sender, creates the system track when a meeting
  // folder is given, and starts the pipeline thread. Fails with the detector's error; then no
  // thread runs and the recording gets no sender.
  Status start_audio_pipeline(const PipelineConfig& config, rt::Clock& clock = rt::default_clock());
  // As above around a given detector (tests and benchmarks).
  Status start_with_vad(const PipelineConfig& config, VadProcessor vad, rt::Clock& clock = rt::default_clock());

  // Sends the flush markers, closes the input channel and waits for the pipeline thread. The
  // recording must have let go of its sender first.
  Status force_flush_and_stop();

  ChunkSender sender() const { return sender_; }
  bool running() const { return thread_.joinable(); }
  // The activity count of the pipeline started last (see AudioPipeline); 0 before one starts.
  // Safe from any thread that may call the manager.
  std::uint64_t activity_count() const { return activity_ ? activity_->load() : 0; }

 private:
  Status launch(AudioPipeline pipeline, const PipelineConfig& config, std::shared_ptr<ChunkChannel> channel);

  std::jthread thread_;
  ChunkSender sender_;
  std::shared_ptr<const std::atomic<std::uint64_t>> activity_;
  rt::Clock* clock_ = &rt::default_clock();
};

}  // namespace vl::audio
