#pragma once
// The one record in which audio travels between the capture callbacks, the pipeline task,
// transcription and the checkpoint writer. A chunk is moved from producer to consumer, never shared.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"

namespace vl::audio {

// The capture path of a stream or chunk.
enum class DeviceType { Microphone, System };

// "Microphone" or "System", as logs and serialised records write it.
constexpr std::string_view device_type_name(DeviceType type) {
  return type == DeviceType::Microphone ? "Microphone" : "System";
}

// Ids from here up are flush requests on the capture channel, never audio.
inline constexpr std::uint64_t kFlushIdFloor = std::numeric_limits<std::uint64_t>::max() - 10;
// The ids the stop path sends; the others from kFlushIdFloor up are reserved.
inline constexpr std::uint64_t kFlushIdPrimary = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kFlushIdSecondary = kFlushIdPrimary - 1;
inline constexpr std::uint64_t kFlushIdTertiary = kFlushIdPrimary - 2;

struct PipelineAudioChunk {
  std::vector<float> data;             // mono samples at sample_rate, not clamped; empty in a flush marker
  std::optional<std::string> speaker;  // set (possibly empty) only on transcription chunks
  double timestamp = 0.0;              // seconds of recording time
  // Seconds of the recording's active time (pauses left out) when a capture chunk was made;
  // none for other chunks. The pipeline's rings follow it.
  std::optional<double> active_seconds;
  std::uint64_t chunk_id = 0;          // per-producer sequence number, or a flush id
  std::uint32_t sample_rate = 0;       // rate of data in Hz
  DeviceType device_type = DeviceType::Microphone;

  bool is_flush() const { return chunk_id >= kFlushIdFloor; }

  // A flush request with one of the stop path's ids: no samples, no speaker, time 0, 16 kHz.
  static PipelineAudioChunk flush_marker(std::uint64_t id) {
    PipelineAudioChunk chunk;
    chunk.chunk_id = id;
    chunk.sample_rate = 16000;
    return chunk;
  }
};

// Every audio channel is unbounded so that no audio thread ever waits; a send fails only once the
// receiver has closed it, and the sender then drops the chunk.
using ChunkChannel = rt::Channel<PipelineAudioChunk>;
using ChunkSender = std::shared_ptr<ChunkChannel>;

}  // namespace vl::audio
