// One hour of two-source audio (the speech samples, looped, one speaker per side with pauses)
// through the pipeline task with the real Silero model: speed as a multiple of real time and
// the peak memory of the process. Beside it, the Silero model alone over the same hour of 16 kHz
// windows: the bound the pipeline's own work is measured against.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstring>

#include "audio/pipeline/pipeline.hpp"
#include "audio/pipeline/speech_detector.hpp"
#include "integration/engines/wav.hpp"
#include "support/onnx_runtime.hpp"
#include "support/paths.hpp"

namespace {
using namespace vl::audio;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms device blocks

// Endless 48 kHz audio: one pass of the 16 kHz speech stretched by linear interpolation, with
// `pause` seconds of silence after it, made once and repeated (so that neither making the input
// weighs on the time nor the hour of it on the peak memory), with `offset` seconds in front.
class LoopedSpeech {
 public:
  LoopedSpeech(const char* name, double pause, double offset) {
    auto wav = vl::test::read_wav_s16_mono(std::filesystem::path(VL_SAMPLES_DIR) / name);
    if (!wav || wav->samples.size() < 2) return;
    const auto& speech = wav->samples;
    pass_.assign(3 * (speech.size() - 1) + static_cast<std::size_t>(pause * kRate), 0.0f);
    for (std::size_t at = 0; at < 3 * (speech.size() - 1); ++at) {
      const std::size_t i = at / 3;
      pass_[at] = speech[i] + (speech[i + 1] - speech[i]) * static_cast<float>(at % 3) / 3.0f;
    }
    silence_ = static_cast<std::size_t>(offset * kRate);
  }
  bool ok() const { return !pass_.empty(); }
  double mib() const { return static_cast<double>(pass_.size() * sizeof(float)) / (1024.0 * 1024.0); }
  void fill(std::vector<float>& block) {
    for (std::size_t done = 0; done < block.size();) {
      if (silence_ > 0) {
        const std::size_t n = std::min(silence_, block.size() - done);
        std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(done), n, 0.0f);
        silence_ -= n;
        done += n;
        continue;
      }
      const std::size_t n = std::min(pass_.size() - position_, block.size() - done);
      std::copy_n(pass_.begin() + static_cast<std::ptrdiff_t>(position_), n, block.begin() + static_cast<std::ptrdiff_t>(done));
      position_ = (position_ + n) % pass_.size();
      done += n;
    }
  }

 private:
  std::vector<float> pass_;
  std::size_t silence_ = 0;
  std::size_t position_ = 0;
};

// A digest of the pieces sent to transcription (samples, speaker, time, id), so that a change
// that must not alter results can be checked against the run before it.
class OutputDigest {
 public:
  void add(const PipelineAudioChunk& c) {
    for (float v : c.data) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      mix(bits);
    }
    for (char ch : c.speaker.value_or("")) mix(static_cast<unsigned char>(ch));
    std::uint64_t t = 0;
    std::memcpy(&t, &c.timestamp, sizeof t);
    mix(t);
    mix(c.chunk_id);
  }
  std::string text() const { return fmt::format("digest={:016x}", hash_); }

 private:
  void mix(std::uint64_t v) { hash_ = (hash_ ^ v) * 0x100000001b3ull; }
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

void BM_PipelineOneHour(benchmark::State& state) {
  const auto dir = vl::paths::executable_dir();
  const auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (auto api = runtime->load(dir / vl::kOnnxRuntimeLibrary); !api.ok()) {
    state.SkipWithError(api.error_text().c_str());
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  LoopedSpeech mic("jfk.wav", 9.0, 0.0);
  LoopedSpeech sys("en-Wikipedia-Ignore_All_Rules.wav", 4.0, 10.0);
  if (!mic.ok() || !sys.ok()) {
    state.SkipWithError("speech samples not found");
    return;
  }
  std::size_t segments = 0;
  OutputDigest digest;
  for (auto _ : state) {
    auto input = std::make_shared<ChunkChannel>();
    auto transcription = std::make_shared<ChunkChannel>();
    PipelineConfig config;
    config.transcription = transcription;
    config.vad_model = dir / "models" / "silero_vad_v5.onnx";
    config.onnx = runtime;
    auto pipeline = AudioPipeline::create(input, config);
    if (!pipeline.ok()) {
      state.SkipWithError(pipeline.error_text().c_str());
      return;
    }
    const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlock);
    for (std::size_t id = 0; id < blocks; ++id) {
      for (auto [side, src] : {std::pair{DeviceType::Microphone, &mic}, std::pair{DeviceType::System, &sys}}) {
        PipelineAudioChunk c;
        c.data.resize(kBlock);
        src->fill(c.data);
        c.device_type = side;
        c.sample_rate = kRate;
        c.chunk_id = id;
        pipeline->process_chunk(std::move(c));
      }
      while (auto piece = transcription->try_receive()) {  // the transcription task's part
        digest.add(*piece);
        ++segments;
      }
    }
    pipeline->flush_pipeline();
    while (auto piece = transcription->try_receive()) {
      digest.add(*piece);
      ++segments;
    }
  }
  state.SetLabel(digest.text());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["realtime_x"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["input_MiB"] = mic.mib() + sys.mib();  // the bench's own, inside the peak
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_PipelineOneHour)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SileroAloneOneHour(benchmark::State& state) {
  const auto dir = vl::paths::executable_dir();
  const auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (auto api = runtime->load(dir / vl::kOnnxRuntimeLibrary); !api.ok()) {
    state.SkipWithError(api.error_text().c_str());
    return;
  }
  const auto speech = vl::test::read_wav_s16_mono(std::filesystem::path(VL_SAMPLES_DIR) / "jfk.wav");
  if (!speech || speech->samples.size() < SpeechScorer::kScoreWindow) {
    state.SkipWithError("speech samples not found");
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  const auto windows = static_cast<std::size_t>(seconds * kVadRate / SpeechScorer::kScoreWindow);
  const std::size_t per_pass = speech->samples.size() / SpeechScorer::kScoreWindow;
  for (auto _ : state) {
    auto scorer = open_silero_scorer(runtime, dir / "models" / "silero_vad_v5.onnx", SileroInput::Raised);
    if (!scorer.ok()) {
      state.SkipWithError(scorer.error_text().c_str());
      return;
    }
    for (std::size_t w = 0; w < windows; ++w) {
      const auto at = (w % per_pass) * SpeechScorer::kScoreWindow;
      auto p = (*scorer)->score(std::span<const float>(speech->samples).subspan(at, SpeechScorer::kScoreWindow));
      benchmark::DoNotOptimize(p);
    }
  }
  state.counters["realtime_x"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SileroAloneOneHour)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
