#pragma once
// Capture-to-pipeline tests on the test sound server: the recording stand-in, a sample excerpt with
// silence around it to play, and the capture of played speech through both.
#include "audio/capture/stream.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "integration/audio_devices/pulse_rig.hpp"
#include "integration/audio_pipeline/capture_recording.hpp"

namespace vl::audio::test_rig {

using namespace std::chrono_literals;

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
    auto host = make_pulse_host();
    auto mic = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"VirtualMic", DeviceDirection::Input}),
                                   recording, DeviceType::Microphone, *host);
    ASSERT_TRUE(mic.ok()) << mic.error_text();
    auto sys = create_audio_stream(std::make_shared<AudioDevice>(AudioDevice{"MeetSink", DeviceDirection::Output}),
                                   recording, DeviceType::System, *host);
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
