// Transcribes one WAV file with one model through the engine, as a recording does.
// WHISPER_BENCH_MODEL: a ggml model file; WHISPER_BENCH_AUDIO: 16-bit PCM mono 16 kHz WAV;
// WHISPER_BENCH_LANGUAGE: the language passed to the decode (default "en").
// WHISPER_BENCH_SPEECH_ONLY=1: the speech detector cuts the audio first and only its speech
// segments are decoded, as an imported meeting is; the detection is part of the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/pipeline/vad.hpp"
#include "support/onnx_runtime.hpp"
#include "support/paths.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace {

std::vector<float> read_wav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  // Walk the chunks to "data"; the sample file is plain PCM.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

void transcribe(benchmark::State& state) {
  const char* model = std::getenv("WHISPER_BENCH_MODEL");
  const char* audio = std::getenv("WHISPER_BENCH_AUDIO");
  const char* language = std::getenv("WHISPER_BENCH_LANGUAGE");
  if (!model || !audio) {
    state.SkipWithError("set WHISPER_BENCH_MODEL and WHISPER_BENCH_AUDIO");
    return;
  }
  const std::filesystem::path file(model);
  auto engine = vl::whisper_engine::WhisperEngine::new_with_models_dir(file.parent_path());
  if (!engine) {
    state.SkipWithError(engine.error_text().c_str());
    return;
  }
  (void)(*engine)->discover_models();
  std::string name = file.stem().string();
  if (name.rfind("ggml-", 0) == 0) name = name.substr(5);
  if (auto loaded = (*engine)->load_model(name); !loaded) {
    state.SkipWithError(loaded.error_text().c_str());
    return;
  }
  const auto samples = read_wav(audio);
  const char* speech_only = std::getenv("WHISPER_BENCH_SPEECH_ONLY");
  const bool detect = speech_only && std::string(speech_only) == "1";
  const auto dir = vl::paths::executable_dir();
  const auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (detect) {
    if (auto api = runtime->load(dir / vl::kOnnxRuntimeLibrary); !api) {
      state.SkipWithError(api.error_text().c_str());
      return;
    }
  }
  double decoded_seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<float>> pieces;
    if (detect) {
      auto segments = vl::audio::detect_speech_in_file(runtime, samples, vl::audio::kFileRedemptionMs, {},
                                                       dir / "models" / "silero_vad_v5.onnx");
      if (!segments) {
        state.SkipWithError(segments.error_text().c_str());
        break;
      }
      for (auto& segment : *segments) pieces.push_back(std::move(segment.samples));
    } else {
      pieces.push_back(samples);
    }
    decoded_seconds = 0;
    for (const auto& piece : pieces) {
      decoded_seconds += static_cast<double>(piece.size()) / 16000.0;
      auto text = (*engine)->transcribe_audio(piece, std::string(language ? language : "en"));
      if (!text) state.SkipWithError(text.error_text().c_str());
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["audio_seconds"] = static_cast<double>(samples.size()) / 16000.0;
  state.counters["decoded_seconds"] = decoded_seconds;
}
BENCHMARK(transcribe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
