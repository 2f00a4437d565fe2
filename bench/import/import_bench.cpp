// Long speech imported as a file: the decode to 16 kHz mono (streaming, with the parallel
// resampler) and the speech detection with the real Silero model, as a multiple of real time and
// the peak memory of the process against the decoded samples, for one hour and for four. Beside
// it, for the hour, the Silero model alone over the same 16 kHz windows, measured in the same run:
// the bound the import's own work is measured against.
// The audio is the 53 s speech sample looped, 44.1 kHz stereo, made with ffmpeg before the runs
// (BENCH_IMPORT_FORMAT picks the file type: flac by default, or mp3, m4a, ogg, webm...). The
// peak is the process's, everything it holds: run one length per process
// (--benchmark_filter=BM_Import/1 or /4). Beside it, what the process held before the import
// (idle, as the program is before a person's first import: no runtime loaded, no model open) and
// the import's own peak above that, the runtime and the Silero session included, over the
// samples: the figure the import's memory is judged by.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/pipeline/speech_detector.hpp"
#include "audio/pipeline/vad.hpp"
#include "import/audio_decoder.hpp"
#include "import/mono_16k.hpp"
#include "media_decoder/libav_decoder.hpp"
#include "support/onnx_runtime.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

std::filesystem::path bench_file() {
  const char* format = std::getenv("BENCH_IMPORT_FORMAT");
  return std::filesystem::temp_directory_path() /
         fmt::format("vantiro-import-bench-{}.{}", ::getpid(), format && *format ? format : "flac");
}

bool make_audio(const std::filesystem::path& file, double seconds) {
  vl::process::Command make{
      .program = "ffmpeg",
      .args = {"-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i",
               (std::filesystem::path(VL_SAMPLES_DIR) / "en-Wikipedia-Ignore_All_Rules.wav").string(), "-t",
               fmt::format("{:.0f}", seconds), "-ar", "44100", "-ac", "2", file.string()}};
  auto run = vl::process::run(make);
  return run && run->success();
}

// The resident size now, in MiB, from /proc/self/status (0 when it cannot be read).
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0.0;
}

std::shared_ptr<vl::OnnxRuntime> runtime() {
  auto onnx = std::make_shared<vl::OnnxRuntime>();
  if (!onnx->load(vl::paths::executable_dir() / vl::kOnnxRuntimeLibrary).ok()) return nullptr;
  return onnx;
}

// Silero alone over the 16 kHz windows of `hour`; seconds taken.
double silero_alone(const std::shared_ptr<vl::OnnxRuntime>& onnx, const std::vector<float>& hour, std::string& error) {
  const auto began = std::chrono::steady_clock::now();
  auto scorer = vl::audio::open_silero_scorer(onnx, VL_SILERO_MODEL, vl::audio::SileroInput::Raised);
  if (!scorer.ok()) {
    error = scorer.error_text();
    return 0.0;
  }
  constexpr std::size_t kWindow = vl::audio::SpeechScorer::kScoreWindow;
  for (std::size_t at = 0; at + kWindow <= hour.size(); at += kWindow) {
    auto p = (*scorer)->score(std::span<const float>(hour).subspan(at, kWindow));
    benchmark::DoNotOptimize(p);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Both measurements in one run, the import first so that the peak memory is the import's.
void BM_Import(benchmark::State& state) {
  const auto hours = state.range(0);
  const auto file = bench_file();
  if (!make_audio(file, 3600.0 * static_cast<double>(hours))) {
    std::filesystem::remove(file);
    state.SkipWithError("ffmpeg could not make the audio");
    return;
  }
  const auto media = vl::media_decoder::make_libav_decoder({});
  std::shared_ptr<vl::OnnxRuntime> onnx;
  for (auto _ : state) {
    // What the process holds before the import, as a fresh start of the program holds it: the
    // runtime is loaded and the Silero session made by the import itself.
    const double before = resident_mib();
    const auto began = std::chrono::steady_clock::now();
    onnx = runtime();
    if (!onnx) {
      state.SkipWithError("ONNX Runtime not found beside the executable");
      break;
    }
    auto decoded = vl::import::decode_to_16k_mono(*media, file);
    if (!decoded) {
      state.SkipWithError(decoded.error_text().c_str());
      break;
    }
    const auto decoded_at = std::chrono::steady_clock::now();
    rusage after_decode{};
    getrusage(RUSAGE_SELF, &after_decode);
    const double held_after_decode = resident_mib();
    // As the import holds it: the samples once, the speech as ranges over them.
    auto found = vl::audio::detect_speech_ranges_in_file(onnx, decoded->samples, vl::audio::kFileRedemptionMs,
                                                         [](unsigned, const std::string&) { return false; }, VL_SILERO_MODEL);
    if (!found) {
      state.SkipWithError(found.error_text().c_str());
      break;
    }
    const auto done = std::chrono::steady_clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double total = std::chrono::duration<double>(done - began).count();
    const double decode = std::chrono::duration<double>(decoded_at - began).count();
    const double audio = decoded->duration_seconds;
    const double peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double decoded_mib = static_cast<double>(decoded->samples.size() * sizeof(float)) / (1024.0 * 1024.0);
    state.counters["import_realtime_x"] = audio / total;
    state.counters["decode_resample_realtime_x"] = audio / decode;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["samples_16k_MiB"] = decoded_mib;
    state.counters["peak_over_samples"] = peak / decoded_mib;
    state.counters["rss_before_import_MiB"] = before;
    state.counters["import_peak_MiB"] = peak - before;
    state.counters["import_peak_over_samples"] = (peak - before) / decoded_mib;
    state.counters["decode_peak_rss_MiB"] = static_cast<double>(after_decode.ru_maxrss) / 1024.0;
    state.counters["rss_after_decode_MiB"] = held_after_decode;
    state.counters["segments"] = static_cast<double>(found->size());
    if (hours > 1) continue;
    std::string error;
    const double silero = silero_alone(onnx, decoded->samples, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["silero_alone_realtime_x"] = audio / silero;
    state.counters["import_over_silero"] = total / silero;
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_Import)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The decode alone of an MP3 (BENCH_DECODE_SECONDS long, 600 by default; the format as
// BENCH_IMPORT_FORMAT, mp3 here by default) to 16 kHz mono, against the same conversion by the
// ffmpeg program on one thread (`ffmpeg -threads 1 -i FILE -ac 1 -ar 16000 -f f32le`), the two
// taken in turns, three times each, in the same run: the best of each and their ratio. Beside
// them the earlier conversion (the decoder's blocks at the file's rate into our own chunked sinc
// resampler), measured in the same turns.
void BM_DecodeAgainstFfmpeg(benchmark::State& state) {
  const char* wanted = std::getenv("BENCH_DECODE_SECONDS");
  const double seconds = wanted && *wanted ? std::strtod(wanted, nullptr) : 600.0;
  const char* format = std::getenv("BENCH_IMPORT_FORMAT");
  const auto file = std::filesystem::temp_directory_path() /
                    fmt::format("vantiro-decode-bench-{}.{}", ::getpid(), format && *format ? format : "mp3");
  if (!make_audio(file, seconds)) {
    std::filesystem::remove(file);
    state.SkipWithError("ffmpeg could not make the audio");
    return;
  }
  const auto media = vl::media_decoder::make_libav_decoder({});
  const auto timed = [](const auto& work) {
    const auto began = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  for (auto _ : state) {
    double ours = 1e300, floor = 1e300, earlier = 1e300;
    for (int round = 0; round < 3; ++round) {
      bool made = true;
      floor = std::min(floor, timed([&] {
        vl::process::Command ffmpeg{.program = "ffmpeg",
                                    .args = {"-nostdin", "-v", "error", "-threads", "1", "-i", file.string(), "-ac", "1",
                                             "-ar", "16000", "-f", "f32le", "-y", "/dev/null"}};
        auto run = vl::process::run(ffmpeg);
        made = run && run->success();
      }));
      if (!made) {
        state.SkipWithError("ffmpeg could not decode the audio");
        break;
      }
      std::size_t samples = 0;
      ours = std::min(ours, timed([&] {
        auto decoded = vl::import::decode_to_16k_mono(*media, file);
        samples = decoded ? decoded->samples.size() : 0;
      }));
      if (samples == 0) {
        state.SkipWithError("the audio did not decode");
        break;
      }
      // The earlier way, for the comparison: blocks at the file's rate into the chunked sinc
      // conversion of our own.
      earlier = std::min(earlier, timed([&] {
        auto reader = media->open(file, true);
        if (!reader) return;
        std::unique_ptr<vl::import::Mono16kBuilder> builder;
        auto read = (*reader)->read([&](std::span<const float> block, std::uint32_t rate, std::uint16_t channels) {
          if (!builder) builder = std::make_unique<vl::import::Mono16kBuilder>(rate);
          return builder->push(block, channels);
        });
        if (read && builder) benchmark::DoNotOptimize(builder->finish());
      }));
    }
    state.counters["decode_s"] = ours;
    state.counters["ffmpeg_s"] = floor;
    state.counters["decode_over_ffmpeg"] = ours / floor;
    state.counters["sinc_decode_s"] = earlier;
    state.counters["sinc_decode_over_ffmpeg"] = earlier / floor;
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_DecodeAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
