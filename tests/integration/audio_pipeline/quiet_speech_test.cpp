// Phrases spoken more quietly after loud ones: once the microphone's loudness normaliser has
// settled on the loud phrases its gain takes the quieter ones far down, and the real Silero model
// behind the microphone chain must still find every one of them, as it does on the raw audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/vad.hpp"
#include "integration/engines/wav.hpp"
#include "support/onnx.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {
using namespace std::chrono_literals;

constexpr std::uint32_t kMicRate = 16000;

struct Phrase {
  double start = 0.0, end = 0.0;  // s
};

// Reports a failure without ending the test and also returns it, so the caller can stop before
// reading a file that was never written.
bool run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.timeout = 30s;
  auto r = process::run(c);
  EXPECT_TRUE(r.ok() && r->success()) << program << ": " << (r.ok() ? r->err : r.error_text());
  return r.ok() && r->success();
}

// 16 kHz speech: each phrase spoken by espeak-ng, brought to its peak level by sox, 1.5 s apart.
std::vector<float> phrases_at(const test::TempDir& dir, const std::vector<std::tuple<const char*, const char*, int>>& said,
                              std::vector<Phrase>& spans) {
  // Begins with one second of silence, so the first phrase does not start at time zero.
  std::vector<float> track(kMicRate, 0.0f);
  for (const auto& [voice, text, level] : said) {
    const auto raw = dir / "raw.wav", levelled = dir / "levelled.wav";
    // sox runs only if espeak-ng succeeded. Levels above -3 dB are also companded, which evens out
    // the phrase before it is brought to its peak; lower ones are only normalised. So -1 takes the
    // first form and -30 the second. Either failure abandons the whole track, and the caller sees
    // it as empty.
    if (!run_tool("espeak-ng", {"-v", voice, "-w", raw.string(), text}) ||
        !run_tool("sox", level > -3 ? std::vector<std::string>{raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                                               levelled.string(), "compand", "0.01,0.1", "6:-70,-60,-20",
                                                               "-5", "-90", "0.1", "norm", std::to_string(level)}
                                    : std::vector<std::string>{raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                                               levelled.string(), "norm", std::to_string(level)}))
      return {};
    const auto x = test::read_wav_s16_mono(levelled).value().samples;
    // Decibels to amplitude: -1 gives about 0.89 and -30 about 0.032.
    const float peak = std::pow(10.0f, static_cast<float>(level) / 20.0f);
    // The phrase's edges are its first and last samples above 5% of its peak, so the silence
    // around the synthesised speech is not counted. The bar scales with the level: at -30 dB it is
    // about 0.0016, where a fixed one fit for loud phrases would miss the quiet ones.
    std::size_t first = x.size(), last = 0;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (std::abs(x[k]) > 0.05f * peak) first = std::min(first, k), last = k;
    // Must come before the insert, while the track's length is still the phrase's offset. For the
    // first phrase the track holds 16000 samples, so a first loud sample at 800 gives (16000 +
    // 800) / 16000 = 1.05 s.
    spans.push_back({static_cast<double>(track.size() + first) / kMicRate,
                     static_cast<double>(track.size() + last) / kMicRate});
    track.insert(track.end(), x.begin(), x.end());
    // 16000 * 3 / 2 = 24000 zero samples, the 1.5 s gap.
    track.resize(track.size() + kMicRate * 3 / 2, 0.0f);
  }
  return track;
}

// What a 16 kHz microphone's device processor hands the pipeline: 48 kHz, filtered, normalised.
class Collector final : public RecordingLink {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> recording_duration() const override { return std::nullopt; }
  // Appends without a lock, so chunks must arrive on the thread that later reads the samples.
  Status send_audio_chunk(PipelineAudioChunk chunk) override {
    samples.insert(samples.end(), chunk.data.begin(), chunk.data.end());
    return ok();
  }
  void set_pipeline_sender(ChunkSender) override {}
  void report_audio_error(StreamErrorKind) override {}
  std::vector<float> samples;
};

// Feeds the track in small blocks as a device would, so the chain's state builds up from block to
// block. The check for a normaliser keeps the test meaningful: without one, this road would not
// exercise what it is named for.
std::vector<float> through_microphone_chain(const std::vector<float>& x) {
  auto link = std::make_shared<Collector>();
  auto processor = DeviceAudioProcessor::create("mic", "Unknown", link, kMicRate, 1, DeviceType::Microphone);
  EXPECT_TRUE(processor.has_normalizer());
  // 160 samples at 16 kHz; the last block may be shorter.
  for (std::size_t at = 0; at < x.size(); at += 160)  // 10 ms device blocks
    processor.process_capture_chunk(std::span<const float>(x).subspan(at, std::min<std::size_t>(160, x.size() - at)));
  // A member is not moved out implicitly, so the explicit move avoids copying the whole track.
  return std::move(link->samples);
}

// Runs one detector over all the audio and gathers its segments in order. The rate has to be that
// of the samples, since the window length, and with it the timing, is derived from it.
std::vector<SpeechSegment> live_segments(const std::shared_ptr<OnnxRuntime>& runtime, std::uint32_t rate,
                                         const std::vector<float>& x) {
  auto vad = VadProcessor::create(runtime, rate, kPipelineRedemptionMs,
                                  test::third_party() / "silero-vad" / "silero_vad_v5.onnx");
  EXPECT_TRUE(vad.ok()) << vad.error_text();
  if (!vad.ok()) return {};
  std::vector<SpeechSegment> out;
  // Multiplying before dividing keeps the integer arithmetic exact: 16000 * 6 / 10 = 9600 samples.
  const std::size_t window = rate * 6 / 10;  // the pipeline's 600 ms windows
  for (std::size_t at = 0; at < x.size(); at += window) {
    auto segs = vad->process(std::span<const float>(x).subspan(at, std::min(window, x.size() - at)));
    EXPECT_TRUE(segs.ok()) << segs.error_text();
    if (segs.ok()) out.insert(out.end(), segs->begin(), segs->end());
  }
  // Collects what the detector still holds when the audio runs out, such as a last phrase not yet
  // closed.
  auto rest = vad->flush(std::nullopt);
  if (rest.ok()) out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

TEST(QuietSpeech, phrases_after_loud_speech_reach_a_segment_through_the_normaliser_as_without_it) {
  const auto runtime = test::onnx_runtime();
  test::TempDir dir;
  std::vector<Phrase> spans;
  // The loud phrases must come first, as they are what the normaliser settles on. The 29 dB step
  // down to the others is a factor of about 28 in amplitude.
  const auto track = phrases_at(dir,
                                {{"en", "the river runs past the garden", -1},
                                 {"en-us", "seven orange baskets on monday", -1},
                                 {"en+f3", "a silver rocket over the island", -1},
                                 {"en+m3", "coffee in the harbour", -30},
                                 {"en", "the doctor wrote a letter", -30},
                                 {"en-us", "winter forest tunnel", -30},
                                 {"en+f3", "paper candle mirror", -30},
                                 {"en+m3", "the castle button number", -30},
                                 {"en", "travel by bridge in summer", -30}},
                                spans);
  // An empty track means a tool failed; going on would check no phrases at all and pass.
  ASSERT_FALSE(track.empty());

  struct Road {
    const char* name;
    std::uint32_t rate;
    std::vector<float> audio;
  };
  // Both roads carry the same track, so one list of spans serves both. The raw road is the
  // control: a phrase missed there too points at the speech or the model, not at the microphone
  // chain.
  const Road roads[] = {{"raw microphone audio", kMicRate, track},
                        {"microphone chain with normaliser", kPipelineRate, through_microphone_chain(track)}};
  for (const Road& road : roads) {
    const auto segs = live_segments(runtime, road.rate, road.audio);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // An overlap test with 0.1 s of slack on either side. For a phrase from 2.0 to 3.0 s, a
      // segment from 3.05 to 4.0 s still counts, as 3.05 <= 3.1 and 4.0 >= 1.9. One segment may
      // cover several phrases.
      const bool found = std::any_of(segs.begin(), segs.end(), [&](const SpeechSegment& s) {
        return s.start_ms / 1000.0 <= spans[i].end + 0.1 && s.end_ms / 1000.0 >= spans[i].start - 0.1;
      });
      EXPECT_TRUE(found) << road.name << ": phrase " << i << " at " << spans[i].start << " s has no segment";
    }
    for (const auto& s : segs) {
      // The same overlap from the other side: a segment lying wholly in the silence between
      // phrases fails, so finding every phrase by reporting speech in the gaps as well does not
      // pass.
      const bool holds = std::any_of(spans.begin(), spans.end(), [&](const Phrase& p) {
        return s.start_ms / 1000.0 <= p.end + 0.1 && s.end_ms / 1000.0 >= p.start - 0.1;
      });
      EXPECT_TRUE(holds) << road.name << ": segment " << s.start_ms << "-" << s.end_ms << " ms holds no phrase";
    }
  }
}

}  // namespace
}  // namespace vl::audio
