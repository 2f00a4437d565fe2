#pragma once
// Capture streams: one running input stream per recording device, and the holder that keeps a
// recording's microphone and system (loopback) stream. Every block a stream delivers is handed,
// on that stream's own thread, to the processor the recording built for it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/devices/audio_device.hpp"
#include "audio/devices/host.hpp"
#include "audio/pipeline/chunk.hpp"
#include "support/result.hpp"

namespace vl::audio {

// Turns one stream's blocks into pipeline chunks. Called only on the stream's thread.
class CaptureProcessor {
 public:
  virtual ~CaptureProcessor() = default;
  // Interleaved float samples at the stream's rate and channel count.
  virtual void process_capture_chunk(std::span<const float> block) = 0;
  virtual void classify_stream_error(const std::string& error) = 0;
};

// What the stream holder needs of the recording it feeds; the recording fills it in over its
// state and the pipeline's device processor. Safe from any thread.
class CaptureTarget {
 public:
  virtual ~CaptureTarget() = default;
  virtual Result<std::unique_ptr<CaptureProcessor>> create_device_processor(const AudioDeviceRef& device,
                                                                            std::uint32_t sample_rate,
                                                                            std::uint16_t channels,
                                                                            DeviceType device_type) = 0;
  virtual void set_microphone_device(const AudioDeviceRef& device) = 0;
  virtual void set_system_device(const AudioDeviceRef& device) = 0;
};

enum class CaptureBackend { ScreenCaptureKit };
constexpr std::string_view capture_backend_name(CaptureBackend) { return "ScreenCaptureKit"; }
// The capture backend: this platform has one, so it is fixed (only log lines read it).
constexpr CaptureBackend current_capture_backend() { return CaptureBackend::ScreenCaptureKit; }

// {"id", "name", "description"} of a capture backend for the interface.
struct AudioBackendInfo {
  std::string id;
  std::string name;
  std::string description;
};
void to_json(nlohmann::ordered_json& j, const AudioBackendInfo& info);

// One playing capture stream. Dropping it stops capture and releases the processor.
class AudioStream {
 public:
  AudioStream(std::unique_ptr<HostStream> stream, AudioDeviceRef device)
      : stream_(std::move(stream)), device_(std::move(device)) {}
  AudioStream(AudioStream&&) = default;
  AudioStream& operator=(AudioStream&&) = default;

  // Pauses (a failure is only logged), then drops the stream and the device. Never fails.
  static void stop(AudioStream stream);
  const AudioDeviceRef& device() const { return device_; }

 private:
  std::unique_ptr<HostStream> stream_;
  AudioDeviceRef device_;
};

// Opens `device` (an Output is captured as loopback of what it plays) with a processor from
// `target` and starts it. Errors: the device lookup's texts, "Unsupported sample format: {}",
// or the sound server's text.
Result<AudioStream> create_audio_stream(const AudioDeviceRef& device, CaptureTarget& target, DeviceType device_type,
                                        AudioHost& host);

// The microphone and system stream of one recording. Reached only through its recording's
// manager (one thread at a time).
class AudioStreamManager {
 public:
  explicit AudioStreamManager(std::shared_ptr<CaptureTarget> target, AudioHost& host)
      : target_(std::move(target)), host_(host) {}
  // stop_all().
  ~AudioStreamManager();
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  // Microphone first; its failure ends the start at once. A system failure is logged and passed
  // over. "No audio streams could be created" when the holder then holds no stream at all.
  Status start_audio_streams(const AudioDeviceRef& microphone, const AudioDeviceRef& system);
  // Stops both streams; the holder is left empty. Never fails.
  void stop_all();

  bool has_microphone_stream() const { return microphone_stream_.has_value(); }
  bool has_system_stream() const { return system_stream_.has_value(); }

 private:
  std::optional<AudioStream> microphone_stream_;
  std::optional<AudioStream> system_stream_;
  std::shared_ptr<CaptureTarget> target_;
  AudioHost& host_;
};

}  // namespace vl::audio
