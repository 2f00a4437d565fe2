#pragma once
// A recording stand-in for capture-to-pipeline tests on the test sound server: it hands captured
// blocks through the real device processors to the pipeline, and a sample excerpt with silence
// around it to play, and the capture of played speech through both.
#include "audio/capture/stream.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "integration/audio_devices/pulse_rig.hpp"

namespace vl::audio::test_rig {

using namespace std::chrono_literals;

class Recording final : public RecordingLink, public CaptureTarget, public std::enable_shared_from_this<Recording> {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> recording_duration() const override { return std::nullopt; }
  Status send_audio_chunk(PipelineAudioChunk chunk) override {
    std::lock_guard lock(mutex_);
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
      explicit Adapter(DeviceAudioProcessor p) : processor(std::move(p)) {}
      void process_capture_chunk(std::span<const float> block) override { processor.process_capture_chunk(block); }
      void classify_stream_error(const std::string& e) override { processor.classify_stream_error(e); }
      DeviceAudioProcessor processor;
    };
    std::shared_ptr<RecordingLink> self = shared_from_this();
    return std::unique_ptr<CaptureProcessor>(
        std::make_unique<Adapter>(DeviceAudioProcessor::create(device->name, "Unknown", self, rate, channels, type)));
  }
  void set_microphone_device(const AudioDeviceRef&) override {}
  void set_system_device(const AudioDeviceRef&) override {}

 private:
  std::mutex mutex_;
  ChunkSender sender_;
};

inline std::filesystem::path trimmed(const test::TempDir& dir, const char* sample, const char* name, double lead,
                              double seconds, double tail) {
  auto out = dir / name;
  process::Command c;
  c.program = "sox";
  c.args = {test::sample(sample).string(), out.string(), "trim", "0", std::to_string(seconds), "pad",
            std::to_string(lead), std::to_string(tail)};
  c.timeout = 20s;
  auto r = process::run(c);
  EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error_text());
  return out;
}

// Opens the microphone and system-output streams for `recording`, plays `mine` into the
// microphone and `theirs` into the output, and once both have played stops capture while the last
// speech may still be open, then flushes and stops the pipeline (which closes its outputs).
inline void capture_played_speech(Recording& recording, AudioPipelineManager& pipeline,
                                  const std::filesystem::path& mine, const std::filesystem::path& theirs) {
  [&] {
    auto mic = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"VirtualMic", DeviceDirection::Input}),
                                   recording, DeviceType::Microphone);
    ASSERT_TRUE(mic.ok()) << mic.error_text();
    auto sys = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"MeetSink", DeviceDirection::Output}),
                                   recording, DeviceType::System);
    ASSERT_TRUE(sys.ok()) << sys.error_text();
    auto p1 = test::play("mic_feed", mine);
    auto p2 = test::play("meet_sink", theirs);
    ASSERT_TRUE(p1 && p2);
    p1->wait(30s);
    p2->wait(30s);
    AudioStream::stop(std::move(mic).value());
    AudioStream::stop(std::move(sys).value());
  }();
  // Even after a failure above, so that whoever reads the pipeline's outputs sees them close.
  recording.set_pipeline_sender(nullptr);
  ASSERT_TRUE(pipeline.force_flush_and_stop().ok());
}

}  // namespace vl::audio::test_rig
