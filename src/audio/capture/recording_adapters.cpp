/*
 * Fits the recording pipeline's concrete classes to the interfaces that capture works with. A
 * capture target creates one processor per device stream, each tied to the same recording link,
 * and passes device choices on to callbacks. A factory separately opens the system audio track.
 * The adapters forward their calls and add no locking.
 */
#include "audio/capture/recording_adapters.hpp"

#include "audio/devices/device_detection.hpp"
#include "audio/devices/system_audio_writer.hpp"
#include "audio/pipeline/device_processor.hpp"

namespace vl::audio {
namespace {

// Owns its device processor by value, so the pipeline state of a stream ends with this object.
class PipelineProcessor final : public CaptureProcessor {
 public:
  explicit PipelineProcessor(DeviceAudioProcessor p) : processor_(std::move(p)) {}
  void process_capture_chunk(std::span<const float> block) override { processor_.process_capture_chunk(block); }
  void classify_stream_error(const std::string& error) override { processor_.classify_stream_error(error); }

 private:
  DeviceAudioProcessor processor_;
};

// Shares ownership of the recording link, and hands it to each processor it creates, so the link
// lasts at least as long as this target.
class RecordingTarget final : public CaptureTarget {
 public:
  RecordingTarget(std::shared_ptr<RecordingLink> recording, std::function<void(const AudioDeviceRef&)> mic,
                  std::function<void(const AudioDeviceRef&)> sys)
      : recording_(std::move(recording)), set_mic_(std::move(mic)), set_sys_(std::move(sys)) {}

  Result<std::unique_ptr<CaptureProcessor>> create_device_processor(const AudioDeviceRef& device, std::uint32_t rate,
                                                                    std::uint16_t channels, DeviceType type) override {
    // The device reference must be set, since its name is read at once. The detected kind is
    // passed on as text, while the stream's type comes from the caller and is not derived from it.
    auto kind = detect_device_type(device->name, 512, rate);
    return std::unique_ptr<CaptureProcessor>(std::make_unique<PipelineProcessor>(DeviceAudioProcessor::create(
        device->name, std::string(device_kind_name(kind)), recording_, rate, channels, type)));
  }
  void set_microphone_device(const AudioDeviceRef& d) override {
    // Either callback may be left empty; the choice of device is then dropped silently.
    if (set_mic_) set_mic_(d);
  }
  void set_system_device(const AudioDeviceRef& d) override {
    if (set_sys_) set_sys_(d);
  }

 private:
  std::shared_ptr<RecordingLink> recording_;
  std::function<void(const AudioDeviceRef&)> set_mic_;
  std::function<void(const AudioDeviceRef&)> set_sys_;
};

// Presents the system audio writer as a track. Errors from writing and finalizing are returned
// unchanged, so the caller must check them.
class WriterTrack final : public SystemTrack {
 public:
  explicit WriterTrack(SystemAudioWriter w) : writer_(std::move(w)) {}
  Status write(std::span<const float> samples) override { return writer_.write(samples); }
  Result<std::filesystem::path> finalize() override { return writer_.finalize(); }
  bool failing() const override { return writer_.failing(); }
  double seconds() const override { return writer_.seconds(); }
  std::vector<SilencedStretch> silenced() const override {
    // Rebuilds the list at each call, because the writer's span type differs from the interface's;
    // the result is a copy that later writes do not change.
    std::vector<SilencedStretch> out;
    for (const SilencedSpan& span : writer_.silenced()) out.push_back({span.start_seconds, span.length_seconds});
    return out;
  }

 private:
  SystemAudioWriter writer_;
};

}  // namespace

std::shared_ptr<CaptureTarget> make_capture_target(std::shared_ptr<RecordingLink> recording,
                                                   std::function<void(const AudioDeviceRef&)> set_microphone_device,
                                                   std::function<void(const AudioDeviceRef&)> set_system_device) {
  return std::make_shared<RecordingTarget>(std::move(recording), std::move(set_microphone_device),
                                           std::move(set_system_device));
}

SystemTrackFactory system_audio_track_factory() {
  // The factory captures nothing, so it can be called repeatedly and each call creates its own
  // writer.
  return [](const std::filesystem::path& folder, std::uint32_t rate) -> Result<std::unique_ptr<SystemTrack>> {
    auto w = SystemAudioWriter::create(folder, rate);
    // A writer that cannot be created is reported here, so a returned track always holds a working
    // writer object.
    if (!w) return w.error();
    return std::unique_ptr<SystemTrack>(std::make_unique<WriterTrack>(std::move(w).value()));
  };
}

}  // namespace vl::audio
