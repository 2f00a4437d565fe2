// Speech played into the test sound server's virtual microphone and, later, into the null sink
// comes out of capture and the pipeline as "You" and then "Remote" speech at 16 kHz.
#include <gtest/gtest.h>

#include "integration/audio_pipeline/pipeline_rig.hpp"
#include "support/onnx.hpp"

namespace vl::audio {
namespace {
using namespace std::chrono_literals;

using test_rig::Recording;
using test_rig::trimmed;

TEST(PulsePipeline, played_speech_becomes_you_then_remote_segments_and_stop_flushes_the_rest) {
  test::TempDir dir;
  const auto mine = trimmed(dir, "jfk.wav", "mine.wav", 0.5, 6.0, 9.0);
  const auto theirs = trimmed(dir, "en-Wikipedia-Ignore_All_Rules.wav", "theirs.wav", 8.5, 6.0, 0.0);

  auto recording = std::make_shared<Recording>();
  auto transcription = std::make_shared<ChunkChannel>();
  PipelineConfig config;
  config.recording = recording;
  config.transcription = transcription;
  config.vad_model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
  config.onnx = test::onnx_runtime();
  AudioPipelineManager manager;
  ASSERT_TRUE(manager.start_audio_pipeline(config).ok());
  // Capture stops while the last speech may still be open: the flush must deliver it.
  test_rig::capture_played_speech(*recording, manager, mine, theirs);
  if (HasFatalFailure()) return;

  std::vector<PipelineAudioChunk> out;
  while (auto c = transcription->try_receive()) out.push_back(std::move(*c));
  double you_ms = 0.0, remote_ms = 0.0, last_you_start = 0.0, first_remote_start = 1e18;
  for (const auto& c : out) {
    EXPECT_EQ(c.sample_rate, 16000u);
    ASSERT_TRUE(c.speaker.has_value());
    const double ms = c.data.size() / 16.0;
    if (*c.speaker == "You") {
      you_ms += ms;
      last_you_start = std::max(last_you_start, c.timestamp);
    } else {
      EXPECT_EQ(*c.speaker, "Remote");
      remote_ms += ms;
      first_remote_start = std::min(first_remote_start, c.timestamp);
    }
  }
  // Each 6 s excerpt holds 3 s or more of speech; a heavily loaded machine has been seen to lose
  // some of the virtual microphone's audio, so only half of that is required.
  EXPECT_GT(you_ms, 1500.0);
  EXPECT_GT(remote_ms, 1500.0);
  EXPECT_LT(last_you_start, first_remote_start);
  EXPECT_LT(you_ms + remote_ms, 15000.0);  // the 3 s between and around the speech is dropped
}

}  // namespace
}  // namespace vl::audio
