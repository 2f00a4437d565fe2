/*
 * Joins capture to the pipeline for tests, serving both as the target that capture streams ask for
 * processors and as the link those processors send through. A block enters an adapter, is copied
 * aside if it comes from a mono microphone, and then goes through the device processor, whose
 * chunks return here to be passed to the current sender. One mutex guards the sender and the
 * copied samples.
 */
#pragma once
// A recording stand-in for capture-to-pipeline tests and benchmarks on the test sound server: it
// hands captured blocks through the real device processors to the pipeline, and keeps what the
// microphone delivered before its processor.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/stream.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"

namespace vl::audio::test_rig {

// Has to be owned by a shared_ptr before a processor is created, because shared_from_this throws
// otherwise.
class Recording final : public RecordingLink, public CaptureTarget, public std::enable_shared_from_this<Recording> {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> recording_duration() const override { return std::nullopt; }
  Status send_audio_chunk(PipelineAudioChunk chunk) override {
    std::lock_guard lock(mutex_);
    // With no sender set, before the pipeline supplies one or after it is cleared with null,
    // chunks are refused with an error rather than queued.
    if (!sender_) return fail("Audio pipeline not ready - no sender available");
    if (!sender_->send(std::move(chunk))) return fail("Failed to send audio chunk");
    return ok();
  }
  void set_pipeline_sender(ChunkSender sender) override {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  void report_audio_error(StreamErrorKind) override {}
  Result<std::unique_ptr<CaptureProcessor>> create_device_processor(const AudioDeviceRef& device, std::uint32_t rate,
                                                                    std::uint16_t channels, DeviceType type) override {
    struct Adapter final : CaptureProcessor {
      Adapter(DeviceAudioProcessor p, Recording* tap) : processor(std::move(p)), tap(tap) {}
      void process_capture_chunk(std::span<const float> block) override {
        // The lock ends with this block, before the processor runs. The processor sends its chunks
        // through this same object, and send_audio_chunk takes the same mutex, which is not
        // recursive, so holding it longer could deadlock.
        if (tap) {
          std::lock_guard lock(tap->mutex_);
          tap->captured_.insert(tap->captured_.end(), block.begin(), block.end());
        }
        processor.process_capture_chunk(block);
      }
      void classify_stream_error(const std::string& e) override { processor.classify_stream_error(e); }
      DeviceAudioProcessor processor;
      Recording* tap;
    };
    // Only the microphone sets the rate, so opening the system stream afterwards leaves it
    // matching the captured samples.
    if (type == DeviceType::Microphone) capture_rate_ = rate;
    std::shared_ptr<RecordingLink> self = shared_from_this();
    return std::unique_ptr<CaptureProcessor>(std::make_unique<Adapter>(
        DeviceAudioProcessor::create(device->name, "Unknown", self, rate, channels, type),
        type == DeviceType::Microphone && channels == 1 ? this : nullptr));
  }
  // What the microphone delivered before the device processor, and at which rate.
  std::vector<float> captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  std::uint32_t capture_rate() const { return capture_rate_; }
  void set_microphone_device(const AudioDeviceRef&) override {}
  void set_system_device(const AudioDeviceRef&) override {}

 private:
  std::mutex mutex_;
  ChunkSender sender_;
  std::vector<float> captured_;
  std::uint32_t capture_rate_ = 0;
};

}  // namespace vl::audio::test_rig
