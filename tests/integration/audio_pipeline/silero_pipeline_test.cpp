// Real speech through the real Silero model: the detector alone, and the whole pipeline task with
// one speaker on the microphone and another on the system output.
#include <gtest/gtest.h>

#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "integration/engines/wav.hpp"
#include "support/onnx.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

// Feeds recorded speech with known silence around it to the detector and checks that the reported
// times fall where the speech was placed. The detector test passes 16 kHz samples straight in. The
// pipeline test sends 48 kHz blocks through two device processors, the recording link and its
// sender into the pipeline, then reads labelled 16 kHz chunks from the transcription channel. The
// pipeline has to be started before the first block, since the link refuses chunks while it has no
// sender.
std::filesystem::path model() { return test::third_party() / "silero-vad" / "silero_vad_v5.onnx"; }

// Cuts the sample to its first `seconds`, counted at 16 kHz: 8.0 keeps 128000 samples. A shorter
// recording keeps its own length and is not padded.
std::vector<float> speech(const char* name, double seconds) {
  auto wav = test::read_wav_s16_mono(test::sample(name));
  EXPECT_TRUE(wav.has_value());
  auto x = std::move(wav->samples);
  x.resize(std::min(x.size(), static_cast<std::size_t>(seconds * 16000)));
  return x;
}

class SileroPipeline : public ::testing::Test {
 protected:
  std::shared_ptr<OnnxRuntime> runtime_ = test::onnx_runtime();
};

TEST_F(SileroPipeline, finds_the_speech_in_a_file_and_drops_the_silence_around_it) {
  std::vector<float> x(3 * 16000, 0.0f);
  const auto jfk = speech("jfk.wav", 11.0);
  x.insert(x.end(), jfk.begin(), jfk.end());
  x.resize(x.size() + 3 * 16000, 0.0f);
  auto segs = detect_speech_in_file(runtime_, x, kFileRedemptionMs, nullptr, model());
  ASSERT_TRUE(segs.ok()) << segs.error_text();
  ASSERT_FALSE(segs->empty());
  // The speech is placed from 3000 ms to at most 14000 ms, so the bounds let a segment start 500
  // ms early and end 600 ms late.
  EXPECT_GT(segs->front().start_ms, 2500.0);
  EXPECT_LT(segs->back().end_ms, 14600.0);
  double voiced = 0.0;
  for (const auto& s : *segs) voiced += s.end_ms - s.start_ms;
  EXPECT_GT(voiced, 7000.0);
}

TEST_F(SileroPipeline, a_missing_model_fails_with_the_session_error) {
  auto vad = VadProcessor::create(runtime_, 48000, 400, test::source_dir() / "no-such-model.onnx");
  ASSERT_FALSE(vad.ok());
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // library's own wording open.
  EXPECT_EQ(vad.error_text().rfind("Failed to create VAD session: ", 0), 0u) << vad.error_text();
}

// The capture side of a recording as the pipeline sees it: a sender and a clock.
class LiveRecording : public RecordingLink {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> recording_duration() const override { return std::nullopt; }
  Status send_audio_chunk(PipelineAudioChunk chunk) override {
    if (!sender_) return fail("Audio pipeline not ready - no sender available");
    if (!sender_->send(std::move(chunk))) return fail("Failed to send audio chunk");
    return ok();
  }
  void set_pipeline_sender(ChunkSender sender) override { sender_ = std::move(sender); }
  void report_audio_error(StreamErrorKind) override {}
  // From here on `send_audio_chunk` fails, so no further block can enter through this link.
  void drop_sender() { sender_.reset(); }

 private:
  ChunkSender sender_;
};

TEST_F(SileroPipeline, labels_microphone_speech_you_and_system_speech_remote) {
  // 3 s silence, 8 s of one speaker at the microphone, 3 s silence, 8 s of another on the
  // system output, then 1 s of silence that stop cuts short.
  const auto you = resample_audio(speech("jfk.wav", 8.0), 16000, 48000).value();
  const auto remote = resample_audio(speech("en-Wikipedia-Ignore_All_Rules.wav", 8.0), 16000, 48000).value();
  const std::size_t gap = 3 * 48000;
  // Each resize takes the other track's length, so the order of these lines sets the timeline:
  // microphone speech at 3 to 11 s, system speech at 14 to 22 s, both tracks ending at 23 s.
  std::vector<float> mic(gap, 0.0f), sys(gap, 0.0f);
  mic.insert(mic.end(), you.begin(), you.end());
  sys.resize(mic.size(), 0.0f);
  mic.resize(mic.size() + gap, 0.0f);
  sys.resize(mic.size(), 0.0f);
  sys.insert(sys.end(), remote.begin(), remote.end());
  mic.resize(sys.size() + 48000, 0.0f);
  sys.resize(mic.size(), 0.0f);

  auto recording = std::make_shared<LiveRecording>();
  auto transcription = std::make_shared<ChunkChannel>();
  PipelineConfig config;
  config.recording = recording;
  config.transcription = transcription;
  config.microphone_name = "Virtual Mic";
  config.system_name = "Null Sink";
  config.vad_model = model();
  config.onnx = runtime_;
  AudioPipelineManager manager;
  ASSERT_TRUE(manager.start_audio_pipeline(config).ok());

  auto mic_proc = DeviceAudioProcessor::create("Virtual Mic", "Unknown", recording, 48000, 1, DeviceType::Microphone);
  auto sys_proc = DeviceAudioProcessor::create("Null Sink", "Unknown", recording, 48000, 1, DeviceType::System);
  constexpr std::size_t kBlock = 480;  // 10 ms device blocks, both devices interleaved
  // Only whole blocks are sent; a tail shorter than 480 samples is left out.
  for (std::size_t at = 0; at + kBlock <= mic.size(); at += kBlock) {
    mic_proc.process_capture_chunk(std::span<const float>(mic).subspan(at, kBlock));
    sys_proc.process_capture_chunk(std::span<const float>(sys).subspan(at, kBlock));
  }
  recording->drop_sender();
  ASSERT_TRUE(manager.force_flush_and_stop().ok());

  std::vector<PipelineAudioChunk> out;
  while (auto c = transcription->try_receive()) out.push_back(std::move(*c));
  EXPECT_TRUE(transcription->is_closed());
  ASSERT_FALSE(out.empty());
  double you_ms = 0.0, remote_ms = 0.0;
  for (const auto& c : out) {
    EXPECT_EQ(c.sample_rate, 16000u);
    ASSERT_TRUE(c.speaker.has_value());
    // At 16000 Hz a millisecond is 16 samples: 8000 samples give 500 ms.
    const double ms = c.data.size() / 16.0;
    const double start = c.timestamp * 1000.0;
    if (*c.speaker == "You") {
      you_ms += ms;
      EXPECT_GT(start, 2000.0);
      // The two speakers' windows do not overlap: "You" must end before 12.5 s and "Remote" must
      // start after 13 s, so a swapped label fails on time as well.
      EXPECT_LT(start + ms, 12500.0);
    } else {
      EXPECT_EQ(*c.speaker, "Remote");
      remote_ms += ms;
      EXPECT_GT(start, 13000.0);
    }
  }
  EXPECT_GT(you_ms, 5000.0);
  EXPECT_GT(remote_ms, 5000.0);
  // Silence is dropped: far less audio leaves than went in (23 s).
  EXPECT_LT(you_ms + remote_ms, 19000.0);
}

}  // namespace
}  // namespace vl::audio
