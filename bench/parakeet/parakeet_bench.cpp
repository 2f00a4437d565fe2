// Real-time factor of TDT greedy decoding on a generated model with the real sizes: 1024 values
// per encoder frame, 8192 tokens plus blank, five durations, decoder states of [2, 1, 640].
// The joint is one dense projection of the frame, so the loop's own cost is what is measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "parakeet_engine/model.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// Removed with everything in it when the program ends.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("parakeet-bench-" + std::to_string(::getpid()));
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path model_folder() {
  static BenchDir bench_dir;
  static const fs::path folder = [] {
    const fs::path dir = bench_dir.path;
    fs::create_directories(dir);
    nlohmann::json vocab = nlohmann::json::array();
    for (int i = 0; i < 8192; ++i) vocab.push_back("\u2581t" + std::to_string(i));
    vocab.push_back("<blk>");
    const nlohmann::json spec = {{"kind", "tdt"}, {"vocab", vocab},          {"dims", 1024},
                                 {"dense", true}, {"state_dims", {2, 640}}, {"durations", 5}};
    std::ofstream(dir / "spec.json") << spec.dump();
    vl::process::Command c{.program = "/usr/bin/python3",
                           .args = {std::string(VL_BENCH_SOURCE_DIR) + "/tests/fixtures/parakeet/make_model.py",
                                    (dir / "spec.json").string(), (dir / "model").string()}};
    auto out = vl::process::run(c);
    if (!out || !out->success()) std::abort();
    return dir / "model";
  }();
  return folder;
}

void BM_TdtGreedyDecoding(benchmark::State& state) {
  const auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (!runtime->load(fs::path(VL_BENCH_BINARY_DIR) / "bin" / vl::kOnnxRuntimeLibrary)) {
    state.SkipWithError("ONNX Runtime not found");
    return;
  }
  auto model = vl::parakeet::ParakeetModel::create(runtime, model_folder(), true);
  if (!model) {
    state.SkipWithError(model.error_text().c_str());
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.1f);
  std::size_t tokens = 0;
  const auto runtime_before = model->time_in_runtime();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = model->transcribe_samples(samples, {});
    if (!result) {
      state.SkipWithError(result.error_text().c_str());
      return;
    }
    tokens += result->tokens.size();
  }
  state.counters["rtf"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  // Beside it, the bare session runs of the same decode: the time inside the runtime's Run calls.
  const double in_runtime = std::chrono::duration<double>(model->time_in_runtime() - runtime_before).count();
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["runtime_ms"] = in_runtime * 1000.0 / static_cast<double>(state.iterations());
  state.counters["overhead_pct"] = in_runtime > 0 ? (total - in_runtime) / in_runtime * 100.0 : 0.0;
}
BENCHMARK(BM_TdtGreedyDecoding)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
