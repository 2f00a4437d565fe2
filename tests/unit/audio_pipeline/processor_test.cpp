// The device processor's chunking, numbering and error classification, and the frame labeller.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/frame_labeller.hpp"

namespace vl::audio {
namespace {

// A recording that keeps what it is handed.
class CollectingRecording : public RecordingLink {
 public:
  bool recording = true;
  bool paused = false;
  bool has_sender = true;
  std::vector<PipelineAudioChunk> chunks;
  std::vector<StreamErrorKind> errors;

  bool is_recording() const override { return recording; }
  std::optional<double> recording_duration() const override { return 1.25; }
  // The order of the checks matters. A paused recording drops the chunk yet reports success, so
  // the processor sees a normal delivery, while a missing sender returns an error. Only chunks
  // that pass both checks are kept.
  Status send_audio_chunk(PipelineAudioChunk chunk) override {
    if (paused) return ok();
    if (!has_sender) return fail("Audio pipeline not ready - no sender available");
    chunks.push_back(std::move(chunk));
    return ok();
  }
  void set_pipeline_sender(ChunkSender) override {}
  void report_audio_error(StreamErrorKind kind) override { errors.push_back(kind); }
};

std::vector<float> tone(std::size_t n, float amplitude = 0.3f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / 48000.0f);
  return x;
}

TEST(DeviceProcessor, passes_48k_system_blocks_through_one_chunk_each_with_ids_from_zero) {
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("Speakers", "Wired", rec, 48000, 1, DeviceType::System);
  EXPECT_FALSE(p.has_resampler());
  EXPECT_FALSE(p.has_normalizer());
  const auto block = tone(480);
  p.process_capture_chunk(block);
  p.process_capture_chunk({});  // an empty system block is still a chunk
  ASSERT_EQ(rec->chunks.size(), 2u);
  EXPECT_EQ(rec->chunks[0].data, block);  // raw: no enhancement
  EXPECT_EQ(rec->chunks[0].chunk_id, 0u);
  EXPECT_EQ(rec->chunks[0].sample_rate, 48000u);
  EXPECT_EQ(rec->chunks[0].timestamp, 1.25);
  EXPECT_EQ(rec->chunks[0].device_type, DeviceType::System);
  EXPECT_FALSE(rec->chunks[0].speaker.has_value());
  EXPECT_TRUE(rec->chunks[1].data.empty());
  EXPECT_EQ(rec->chunks[1].chunk_id, 1u);
}

TEST(DeviceProcessor, buffers_44k_blocks_until_a_full_resampler_chunk) {
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("USB Mic", "Unknown", rec, 44100, 1, DeviceType::System);
  ASSERT_TRUE(p.has_resampler());
  p.process_capture_chunk(tone(441));
  EXPECT_TRUE(rec->chunks.empty());
  EXPECT_EQ(p.next_chunk_id(), 0u);
  // The first block leaves 441 samples waiting, fewer than the 512 the resampler takes. The second
  // makes 882, so one run of 512 goes through and 882 - 512 = 370 stay behind. The output is about
  // 557.3 samples long, and the tolerance of one allows for rounding either way.
  p.process_capture_chunk(tone(441));
  ASSERT_EQ(rec->chunks.size(), 1u);
  EXPECT_EQ(p.buffered_samples(), 370u);
  EXPECT_NEAR(static_cast<double>(rec->chunks[0].data.size()), 512.0 * 48000.0 / 44100.0, 1.0);
  EXPECT_EQ(rec->chunks[0].sample_rate, 48000u);
}

TEST(DeviceProcessor, mixes_stereo_microphones_and_publishes_the_filtered_level) {
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("Headset", "Bluetooth", rec, 48000, 2, DeviceType::Microphone);
  EXPECT_TRUE(p.has_normalizer());
  std::vector<float> stereo;
  for (float v : tone(960)) {
    stereo.push_back(v);
    stereo.push_back(v * 0.5f);
  }
  p.process_capture_chunk(stereo);
  ASSERT_EQ(rec->chunks.size(), 1u);
  EXPECT_EQ(rec->chunks[0].data.size(), 960u);
  // The normaliser delays by 479 samples: the start of the first chunk is silent.
  EXPECT_EQ(rec->chunks[0].data[0], 0.0f);
  // A sine of amplitude A has an RMS of A / sqrt(2), and averaging v with v / 2 gives 0.75 * v, so
  // the level should be about 0.159. The first channel alone would give 0.212, the second 0.106
  // and their sum 0.318, all outside the tolerance.
  EXPECT_NEAR(rec->mic_rms_level(), 0.75f * 0.3f / std::sqrt(2.0f), 0.02f);
  p.process_capture_chunk({});  // an empty microphone block sends nothing
  EXPECT_EQ(rec->chunks.size(), 1u);
}

// Ids count attempted chunks, not delivered ones. The block handed over while not recording takes
// none, the paused one takes 0, the one without a sender takes 1, and the last is delivered as 2.
TEST(DeviceProcessor, ignores_blocks_when_not_recording_and_counts_paused_ones) {
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("Mic", "Wired", rec, 48000, 1, DeviceType::Microphone);
  rec->recording = false;
  p.process_capture_chunk(tone(480));
  EXPECT_EQ(p.next_chunk_id(), 0u);
  rec->recording = true;
  rec->paused = true;
  p.process_capture_chunk(tone(480));
  rec->paused = false;
  rec->has_sender = false;
  p.process_capture_chunk(tone(480));
  EXPECT_TRUE(rec->errors.empty());  // "not ready" is skipped silently
  rec->has_sender = true;
  p.process_capture_chunk(tone(480));
  ASSERT_EQ(rec->chunks.size(), 1u);
  EXPECT_EQ(rec->chunks[0].chunk_id, 2u);  // the gap shows the undelivered chunks
}

// Each divisor is the largest positive value of its type, so the most negative input lands just
// below -1: -128 / 127 = -1.00787 and -32768 / 32767 = -1.0000305. A clamp would miss both by more
// than their tolerances. For 32 bits the excess is about 5e-10, too small for a float near 1 to
// hold, so that case can't show clamping.
TEST(DeviceProcessor, converts_integer_formats_without_clamping) {
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("Out", "Wired", rec, 48000, 1, DeviceType::System);
  const std::vector<std::int8_t> i8 = {-128, 127};
  const std::vector<std::int16_t> i16 = {-32768, 32767};
  const std::vector<std::int32_t> i32 = {std::numeric_limits<std::int32_t>::min()};
  p.process_i8(i8);
  p.process_i16(i16);
  p.process_i32(i32);
  ASSERT_EQ(rec->chunks.size(), 3u);
  EXPECT_NEAR(rec->chunks[0].data[0], -1.00787f, 1e-5f);
  EXPECT_FLOAT_EQ(rec->chunks[0].data[1], 1.0f);
  EXPECT_NEAR(rec->chunks[1].data[0], -1.0000305f, 1e-6f);
  EXPECT_NEAR(rec->chunks[2].data[0], -1.0f, 1e-6f);
}

// The free function only maps a text to a kind, while the processor's method also hands that kind
// to the recording. Each text goes through both, which keeps the two in agreement. The upper-case
// phrase shows that letter case must not matter.
TEST(DeviceProcessor, classifies_stream_errors_and_reports_them) {
  struct Case { const char* text; StreamErrorKind kind; };
  const std::vector<Case> cases = {
      {"The DEVICE NOT FOUND anywhere", StreamErrorKind::DeviceDisconnected},
      {"device removed", StreamErrorKind::DeviceDisconnected},
      {"Access denied by policy", StreamErrorKind::PermissionDenied},
      {"no permission", StreamErrorKind::PermissionDenied},
      {"channel closed", StreamErrorKind::ChannelClosed},
      {"stream failed to start", StreamErrorKind::StreamFailed},
      {"buffer underrun", StreamErrorKind::StreamFailed},
  };
  auto rec = std::make_shared<CollectingRecording>();
  auto p = DeviceAudioProcessor::create("Mic", "Wired", rec, 48000, 1, DeviceType::Microphone);
  for (const Case& c : cases) {
    EXPECT_EQ(classify_stream_error_text(c.text), c.kind) << c.text;
    p.classify_stream_error(c.text);
  }
  ASSERT_EQ(rec->errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rec->errors[i], cases[i].kind);
}

std::vector<float> noise(std::size_t n, float target_rms, unsigned start) {
  std::vector<float> x(n);
  unsigned s = start;
  for (auto& v : x) {
    // Unsigned arithmetic wraps by definition, so a given start repeats the same noise. Dropping 8
    // of 32 bits leaves 24, which a float holds exactly, and v falls in [-0.5, 0.5). From start 1
    // the first s is 1015568748, s >> 8 is 3967065, and v is 0.2365 - 0.5 = -0.2635.
    s = s * 1664525u + 1013904223u;
    v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  const float scale = target_rms / std::sqrt(sum / n);
  for (auto& v : x) v *= scale;
  return x;
}

// Microphone loudness enters twice: through the samples, which set the excess, and through the
// separate level, which works the gate. The same noise is therefore You at a level of 0.02 and
// Silence at 0.006.
TEST(FrameLabeller, labels_by_ducked_loudness_and_the_microphone_gate) {
  const std::vector<float> silent(28800, 0.0f);
  const auto mic = noise(28800, 0.05f, 1);
  const auto sys = noise(28800, 0.05f, 2);
  struct Case { const char* name; const std::vector<float>* m; const std::vector<float>* s; float level; const char* label; };
  const std::vector<Case> cases = {
      {"silence", &silent, &silent, 0.0f, "Silence"},
      {"mic speaks", &mic, &silent, 0.02f, "You"},
      {"gate closed", &mic, &silent, 0.006f, "Silence"},
      {"system speaks", &silent, &sys, 0.0f, "Remote"},
      {"both, unrelated", &mic, &sys, 0.02f, "You"},
  };
  for (const Case& c : cases) {
    const LabelledFrame f = label_and_mix_frame(*c.m, *c.s, c.level);
    EXPECT_EQ(f.label, c.label) << c.name;
    EXPECT_EQ(f.raw_mic_rms, c.level) << c.name;
  }
  const auto both = label_and_mix_frame(mic, sys, 0.02f);
  // Both values fit 0.05 less 0.18 times the other track's 0.05, which is 0.041. At equal excess
  // the label is You, as the last case above shows.
  EXPECT_NEAR(both.mic_excess, 0.041f, 1e-3f);
  EXPECT_NEAR(both.sys_excess, 0.041f, 1e-3f);
  const auto quiet = label_and_mix_frame(silent, silent, 0.02f);
  EXPECT_EQ(quiet.mic_excess + quiet.sys_excess + quiet.crosstalk, 0.0f);
}

TEST(FrameLabeller, hears_the_loudspeakers_in_the_microphone_as_remote) {
  const auto sys = noise(28800, 0.05f, 3);
  std::vector<float> mic(28800, 0.0f);
  // The microphone holds nothing but the system sound, 160 samples late. That is ten steps of 16
  // samples, so one of the tested lags lines up exactly. By loudness alone this frame resembles
  // the "both, unrelated" case and would be You; the crosstalk is what makes it Remote.
  for (std::size_t i = 160; i < mic.size(); ++i) mic[i] = sys[i - 160];
  const auto f = label_and_mix_frame(mic, sys, 0.05f);
  EXPECT_GT(f.crosstalk, 0.95f);
  EXPECT_EQ(f.label, "Remote");
  // Too short to correlate.
  const auto short_f = label_and_mix_frame(std::span<const float>(mic).subspan(160, 960),
                                           std::span<const float>(sys).first(960), 0.05f);
  // The two spans hold the same 960 samples and would correlate perfectly, but measuring starts at
  // 961, so the result stays 0.
  EXPECT_EQ(short_f.crosstalk, 0.0f);
}

TEST(FrameLabeller, mixes_with_limiting_and_uneven_lengths) {
  const std::vector<float> m = {0.8f, -0.8f, 0.5f};
  const std::vector<float> s = {0.7f, -0.7f, 0.4f, 0.25f};
  // The sums 1.5 and -1.5 are limited to 1 and -1, while 0.9 passes unchanged. The result is as
  // long as the longer input, and the shorter one counts as 0 past its end.
  const auto f = label_and_mix_frame(m, s, 0.0f);
  ASSERT_EQ(f.mixed.size(), 4u);
  EXPECT_EQ(f.mixed[0], 1.0f);
  EXPECT_EQ(f.mixed[1], -1.0f);
  EXPECT_NEAR(f.mixed[2], 0.9f, 1e-6f);
  EXPECT_EQ(f.mixed[3], 0.25f);
}

// The echo test written plainly: per lag, eight running sums per product over the whole groups
// of eight, then the rest one by one.
float plain_max_correlation(const std::vector<float>& m, const std::vector<float>& s) {
  const std::size_t n = std::min(m.size(), s.size());
  float best = 0.0f;
  if (n < 961) return best;
  // Tries 31 delays. The microphone is read lag samples further on than the system track, because
  // an echo arrives after its source. With n at least 961, the largest lag still leaves 481 pairs.
  for (std::size_t lag = 0; lag <= 480; lag += 16) {
    float pl[8] = {}, al[8] = {}, bl[8] = {};
    // Float addition depends on its order, so the eight lanes are part of the expected result. For
    // n = 961 at lag 16, count is 945: 944 samples go through the lanes and one is added
    // afterwards.
    const std::size_t count = n - lag, whole = count / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
      for (std::size_t k = 0; k < 8; ++k) {
        pl[k] += m[lag + i + k] * s[i + k];
        al[k] += m[lag + i + k] * m[lag + i + k];
        bl[k] += s[i + k] * s[i + k];
      }
    float p = 0.0f, a = 0.0f, b = 0.0f;
    for (std::size_t k = 0; k < 8; ++k) {
      p += pl[k];
      a += al[k];
      b += bl[k];
    }
    for (std::size_t i = whole; i < count; ++i) {
      p += m[lag + i] * s[i];
      a += m[lag + i] * m[lag + i];
      b += s[i] * s[i];
    }
    const float d = std::sqrt(a * b);
    // The threshold avoids dividing by zero when a track is silent, and the absolute value lets an
    // echo of inverted sign count fully.
    if (d > 1e-9f) best = std::max(best, std::abs(p / d));
  }
  return best;
}

TEST(FrameLabeller, echo_measure_and_levels_equal_the_plain_sums_bit_for_bit) {
  struct Case { std::size_t mic, sys, delay; };
  // The cases cover 961, the shortest length measured, lengths that aren't multiples of 8, and
  // either track being the longer. Delays of 40, 300 and 7 fall between the 16-sample lags.
  for (const Case c : {Case{961, 961, 0}, Case{1003, 1100, 40}, Case{28800, 28800, 160}, Case{28800, 20001, 300},
                       Case{5000, 28800, 7}}) {
    const auto sys = noise(c.sys, 0.05f, 11);
    auto mic = noise(c.mic, 0.01f, 12);
    for (std::size_t i = c.delay; i < mic.size() && i - c.delay < sys.size(); ++i) mic[i] += 0.5f * sys[i - c.delay];
    const auto f = label_and_mix_frame(mic, sys, 0.0f);
    EXPECT_EQ(f.crosstalk, plain_max_correlation(mic, sys)) << c.mic << " " << c.sys;
    EXPECT_GT(f.crosstalk, 0.0f);
    EXPECT_EQ(f.sys_rms, root_mean_square(sys));
    EXPECT_EQ(f.mic_excess, std::max(root_mean_square(mic) - 0.18f * root_mean_square(sys), 0.0f));
  }
}

TEST(FrameLabeller, a_reused_frame_keeps_nothing_of_the_window_before) {
  const auto mic = noise(28800, 0.05f, 5);
  const auto sys = noise(28800, 0.05f, 6);
  LabelledFrame f;
  label_and_mix_frame(mic, sys, 0.0f, f);
  ASSERT_GT(f.crosstalk, 0.0f);
  const std::vector<float> m = {0.8f, -0.8f};
  const std::vector<float> s = {0.1f};
  // Two samples are too few to measure crosstalk, so the old value has to be cleared rather than
  // left alone, and mixed has to shrink from 28800 entries to two.
  label_and_mix_frame(m, s, 0.0f, f);
  const LabelledFrame fresh = label_and_mix_frame(m, s, 0.0f);
  EXPECT_EQ(f.mixed, fresh.mixed);
  EXPECT_EQ(f.label, fresh.label);
  EXPECT_EQ(f.crosstalk, 0.0f);
  EXPECT_EQ(f.sys_rms, fresh.sys_rms);
  EXPECT_EQ(f.mic_excess, fresh.mic_excess);
  EXPECT_EQ(f.sys_excess, fresh.sys_excess);
}

}  // namespace
}  // namespace vl::audio
