#pragma once
// What the capture processors and the pipeline task need of the running recording. The
// recording's state implements this; the pipeline stage only sees the interface, so that the
// recording can start the pipeline without the two libraries depending on each other.
#include <atomic>
#include <memory>
#include <optional>

#include "audio/pipeline/chunk.hpp"
#include "support/result.hpp"

namespace vl::audio {

// The capture errors a device processor tells apart; the recording maps them onto its own
// error kinds and policy.
enum class StreamErrorKind { DeviceDisconnected, PermissionDenied, ChannelClosed, StreamFailed };

class RecordingLink {
 public:
  virtual ~RecordingLink() = default;

  // The recording runs (also while paused). Called for every captured block: must not block.
  virtual bool is_recording() const = 0;
  // Seconds since the recording started, pauses included; none before the start.
  virtual std::optional<double> recording_duration() const = 0;
  // Seconds since the start without the pauses; none before the start (or when not known).
  virtual std::optional<double> active_duration() const { return std::nullopt; }
  // Hands one capture chunk to the pipeline. Succeeds also when the chunk is dropped because the
  // recording is paused. Fails with a text holding "Audio pipeline not ready" when no pipeline
  // sender is set, or with another text when the pipeline's receiver is gone. Never blocks.
  virtual Status send_audio_chunk(PipelineAudioChunk chunk) = 0;
  // Replaces the sender the capture chunks go through (the pipeline start sets it).
  virtual void set_pipeline_sender(ChunkSender sender) = 0;
  // One capture error for the recording's error policy. May be called from any thread.
  virtual void report_audio_error(StreamErrorKind kind) = 0;

  // RMS of the latest microphone block after the high-pass filter: the microphone's processor
  // writes it, the pipeline's window labeller reads it. Safe from any thread.
  void set_mic_rms_level(float rms) { mic_rms_level_.store(rms, std::memory_order_relaxed); }
  float mic_rms_level() const { return mic_rms_level_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> mic_rms_level_{0.0f};
};

}  // namespace vl::audio
