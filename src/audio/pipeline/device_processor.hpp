#pragma once
// Turns each block a capture stream delivers into one 48 kHz mono PipelineAudioChunk: format
// conversion, mix-down, persistent resampling, and for the microphone an 80 Hz high-pass filter
// and loudness normalisation. Runs inside the stream's data callback on the audio-device thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pipeline/audio_processing.hpp"
#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/recording_link.hpp"
#include "audio/pipeline/resampler.hpp"

namespace vl::audio {

inline constexpr std::uint32_t kPipelineRate = 48000;

// Copies of one processor share its state, so the copy held by a stream's error callback sees
// the same counters as the one in the data callback. Each mutable part has its own lock.
class DeviceAudioProcessor {
 public:
  // Never fails: a part that cannot be built is left out and logged. `connection_kind` is the
  // device's kind as "Wired", "Bluetooth" or "Unknown", used in log lines only.
  static DeviceAudioProcessor create(std::string device_name, std::string connection_kind,
                                     std::shared_ptr<RecordingLink> recording, std::uint32_t sample_rate,
                                     std::uint16_t channels, DeviceType device_type);

  // One block of interleaved float samples. Nothing happens while the recording is not running.
  void process_capture_chunk(std::span<const float> interleaved);
  // The other sample formats the streams accept, converted without clamping.
  void process_i8(std::span<const std::int8_t> block);
  void process_i16(std::span<const std::int16_t> block);
  void process_i32(std::span<const std::int32_t> block);

  // The stream's error callback: classifies the text and reports it to the recording.
  void classify_stream_error(std::string_view error) const;

  bool has_resampler() const;
  bool has_normalizer() const;
  std::uint64_t next_chunk_id() const { return shared_->chunk_counter.load(); }
  std::size_t buffered_samples() const;
  DeviceType device_type() const { return device_type_; }

 private:
  struct Shared {
    std::atomic<std::uint64_t> chunk_counter{0};
    std::mutex resampler_mutex;
    std::optional<SincResampler> resampler;
    std::mutex input_mutex;
    std::vector<float> input_buffer;
    std::mutex high_pass_mutex;
    std::optional<HighPassFilter> high_pass;
    std::mutex normalizer_mutex;
    std::optional<LoudnessNormalizer> normalizer;
  };

  std::string device_name_;
  std::shared_ptr<RecordingLink> recording_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t sample_rate_ = kPipelineRate;
  std::uint16_t channels_ = 1;
  DeviceType device_type_ = DeviceType::Microphone;
  bool needs_resampling_ = false;
};

// Which capture error a stream error text means.
StreamErrorKind classify_stream_error_text(std::string_view error);

}  // namespace vl::audio
