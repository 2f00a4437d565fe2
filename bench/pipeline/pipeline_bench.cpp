// One hour of two-source audio (the speech samples, looped, one speaker per side with pauses)
// through the pipeline task with the real Silero model: speed as a multiple of real time and
// the peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "audio/pipeline/pipeline.hpp"
#include "integration/engines/wav.hpp"
#include "support/onnx_runtime.hpp"
#include "support/paths.hpp"

namespace {
using namespace vl::audio;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 480;  // 10 ms device blocks

// Endless 48 kHz audio made lazily (so that the input does not weigh on the peak memory): the
// 16 kHz speech stretched by linear interpolation, with `pause` seconds of silence after every
// pass and `offset` seconds in front.
class LoopedSpeech {
 public:
  LoopedSpeech(const char* name, double pause, double offset) : pause_(static_cast<std::size_t>(pause * kRate)) {
    if (auto wav = vl::test::read_wav_s16_mono(std::filesystem::path(VL_SAMPLES_DIR) / name)) speech_ = wav->samples;
    position_ = -static_cast<std::ptrdiff_t>(offset * kRate);
  }
  bool ok() const { return speech_.size() > 1; }
  void fill(std::vector<float>& block) {
    const auto pass = static_cast<std::ptrdiff_t>(3 * (speech_.size() - 1) + pause_);
    for (float& v : block) {
      const std::ptrdiff_t at = position_++ % pass;
      if (position_ >= pass) position_ -= pass;
      if (at < 0 || at >= static_cast<std::ptrdiff_t>(3 * (speech_.size() - 1))) {
        v = 0.0f;
        continue;
      }
      const auto i = static_cast<std::size_t>(at / 3);
      v = speech_[i] + (speech_[i + 1] - speech_[i]) * static_cast<float>(at % 3) / 3.0f;
    }
  }

 private:
  std::vector<float> speech_;
  std::size_t pause_;
  std::ptrdiff_t position_;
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
      while (transcription->try_receive()) ++segments;  // the transcription task's part
    }
    pipeline->flush_pipeline();
    segments += transcription->size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["realtime_x"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_PipelineOneHour)->Arg(3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
