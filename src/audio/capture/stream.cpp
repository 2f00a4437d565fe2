/*
 * Opens a recording's microphone and system audio streams and feeds their blocks, as float
 * samples, to processors made by the capture target. create_audio_stream resolves the device, gets
 * a processor for its rate and channels, and wires that processor into the host stream's data and
 * error callbacks before playing it. AudioStreamManager holds up to two such streams and tells the
 * target about a device only once its stream plays. After that data flows from the host's callback
 * straight to the processor, without passing through the manager.
 */
#include "audio/capture/stream.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

#include "audio/devices/discovery.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::stream";

// Copies sample by sample through memcpy, so the block may have any alignment; bytes after the
// last whole sample are dropped.
template <typename T>
void convert(std::span<const std::byte> block, float scale, std::vector<float>& out) {
  const std::size_t n = block.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, block.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(v) * scale;
  }
}

// The data callback of one stream: integer blocks are converted into one new list each, float
// blocks are handed on in place.
DataCallback data_callback(SampleFormat format, std::shared_ptr<CaptureProcessor> processor) {
  // `scratch` belongs to the callback and keeps its capacity from block to block, so blocks of a
  // steady size stop allocating. The next converted block overwrites it, so a processor must copy
  // whatever it wants to keep before it returns.
  return [format, processor, scratch = std::vector<float>()](std::span<const std::byte> block) mutable {
    switch (format) {
      case SampleFormat::F32: {
        if (reinterpret_cast<std::uintptr_t>(block.data()) % alignof(float) == 0) {
          processor->process_capture_chunk({reinterpret_cast<const float*>(block.data()), block.size() / sizeof(float)});
          return;
        }
        convert<float>(block, 1.0f, scratch);
        break;
      }
      case SampleFormat::I8: convert<std::int8_t>(block, 1.0f / 127.0f, scratch); break;
      // Scaled by the largest positive value, so 32767 maps to 1.0 and -32768 lands just below
      // -1.0; I8 behaves alike, with -128 giving about -1.008. Processors must accept that slight
      // excess.
      case SampleFormat::I16: convert<std::int16_t>(block, 1.0f / 32767.0f, scratch); break;
      case SampleFormat::I32: convert<std::int32_t>(block, 1.0f / 2147483648.0f, scratch); break;
      default: return;
    }
    processor->process_capture_chunk(scratch);
  };
}

// Has to list the same formats as the switch in data_callback: one accepted here but absent there
// would open normally and then have every block dropped.
bool convertible(SampleFormat f) {
  return f == SampleFormat::I8 || f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::F32;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AudioBackendInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["description"] = info.description;
}

// Takes the stream by value, so the caller's object is given up whatever happens here. A missing
// device only leaves the logged name empty, and a missing host stream is skipped.
void AudioStream::stop(AudioStream stream) {
  const std::string name = stream.device_ ? stream.device_->name : std::string();
  log::info(kTarget, "Stopping audio stream for device: {}", name);
  if (stream.stream_) {
    if (auto paused = stream.stream_->pause(); !paused)
      log::warn(kTarget, "Failed to pause stream before drop: {}", paused.error_text());
  }
  log::info(kTarget, "Stream paused, now dropping to release callbacks");
  stream.stream_.reset();
  stream.device_.reset();
  log::info(kTarget, "Audio stream stopped and device reference dropped");
}

Result<AudioStream> create_audio_stream(const AudioDeviceRef& device, CaptureTarget& target, DeviceType device_type,
                                        AudioHost& host) {
  auto backend = capture_backend_name(current_capture_backend());
  log::info(kTarget, "🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", device->name,
            backend, device_type_name(device_type));
  log::info(kTarget, "🎵 Stream: use_core_audio = false, device_type == System: {}", device_type == DeviceType::System);
  log::info(kTarget, "🎵 Stream: Using PulseAudio capture for device: {}", device->name);
  log::info(kTarget, "Creating audio stream for device: {}", device->name);

  auto found = find_platform_device(*device, host);
  if (!found) return found.error();
  const StreamConfig& config = found->config;
  log::info(kTarget, "Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate, config.channels,
            sample_format_name(config.sample_format));

  // The processor is built for the device's own rate and channel count, so resampling or mixing is
  // not done here. The target is asked even when the format is refused just below; the new
  // processor is then simply destroyed.
  auto processor = target.create_device_processor(device, config.sample_rate, config.channels, device_type);
  if (!processor) return processor.error();
  if (!convertible(config.sample_format))
    return fail(fmt::format("Unsupported sample format: {}", sample_format_name(config.sample_format)));

  // Both callbacks share one processor, which therefore lives until the stream has released the
  // two of them.
  std::shared_ptr<CaptureProcessor> shared(std::move(processor).value());
  StreamConfig open = config;
  open.min_buffer_frames.reset();
  open.max_buffer_frames.reset();
  auto stream = host.build_input_stream(found->device, open, data_callback(config.sample_format, shared),
                                        [shared](const std::string& e) { shared->classify_stream_error(e); });
  if (!stream) return stream.error();
  // Returning here destroys the stream that was just built, and its callbacks with it.
  if (auto played = (*stream)->play(); !played) return played.error();
  log::info(kTarget, "Audio stream started for device: {}", device->name);
  return AudioStream(std::move(stream).value(), device);
}

AudioStreamManager::~AudioStreamManager() { stop_all(); }

Status AudioStreamManager::start_audio_streams(const AudioDeviceRef& microphone, const AudioDeviceRef& system) {
  auto backend = capture_backend_name(current_capture_backend());
  log::info(kTarget, "🎙️ Starting audio streams with backend: {}", backend);
  if (microphone) {
    log::info(kTarget, "🎤 Creating microphone stream: {} (the microphone always goes through PulseAudio)",
              microphone->name);
    auto stream = create_audio_stream(microphone, *target_, DeviceType::Microphone, host_);
    if (!stream) {
      log::error(kTarget, "❌ Failed to create microphone stream: {}", stream.error_text());
      return stream.error();
    }
    // Reached only with a playing stream, so the target never records a device that failed to
    // start. On a repeated start the new stream already runs when the held one is dropped.
    target_->set_microphone_device(microphone);
    microphone_stream_.reset();
    microphone_stream_.emplace(std::move(stream).value());
    log::info(kTarget, "✅ Microphone stream created successfully");
  } else {
    log::info(kTarget, "ℹ️ No microphone device specified, skipping microphone stream");
  }
  if (system) {
    log::info(kTarget, "🔊 Creating system audio stream: {} (backend: {})", system->name, backend);
    auto stream = create_audio_stream(system, *target_, DeviceType::System, host_);
    if (!stream) {
      // Not returned: the recording goes on with the microphone alone. Without any held stream,
      // the check at the end turns this into a failure.
      log::warn(kTarget, "⚠️ Failed to create system audio stream: {}", stream.error_text());
    } else {
      target_->set_system_device(system);
      system_stream_.reset();
      system_stream_.emplace(std::move(stream).value());
      log::info(kTarget, "✅ System audio stream created with {} backend", backend);
    }
  } else {
    log::info(kTarget, "ℹ️ No system device specified, skipping system audio stream");
  }
  if (!microphone_stream_ && !system_stream_) return fail("No audio streams could be created");
  return ok();
}

void AudioStreamManager::stop_all() {
  log::info(kTarget, "Stopping all audio streams");
  // The member is emptied before its stream is stopped, so a repeated call, such as the
  // destructor's after an explicit stop, finds nothing left to stop.
  if (auto s = std::exchange(microphone_stream_, std::nullopt)) AudioStream::stop(std::move(*s));
  if (auto s = std::exchange(system_stream_, std::nullopt)) AudioStream::stop(std::move(*s));
  log::info(kTarget, "All audio streams stopped successfully");
}

}  // namespace vl::audio
