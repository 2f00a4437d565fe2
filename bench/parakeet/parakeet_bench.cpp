// Real-time factor of TDT greedy decoding on a generated model with the real sizes: 1024 values
// per encoder frame, 8192 tokens plus blank, five durations, decoder states of [2, 1, 640].
// The joint is one dense projection of the frame, so the loop's own cost is what is measured.
// Each iteration also decodes the same audio with the floor (bare_tdt.hpp: a bare runtime program
// with intra-op threads = the CPUs this process may use, inter-op 1, sequential execution), run as
// its own process (this program again, with --floor-worker) so that neither shares the other's
// thread pools, one decode each in turn: ours / floor comes from the same run under the same load.
// Run it under taskset to pin the CPUs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "bare_tdt.hpp"
#include "parakeet_engine/model.hpp"
#include "support/allowed_cpus.hpp"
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

// The threads of this process now (the runtime's pools included).
long process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

std::vector<float> bench_samples(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.1f); }

std::shared_ptr<vl::OnnxRuntime> load_runtime() {
  auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (!runtime->load(fs::path(VL_BENCH_BINARY_DIR) / "bin" / vl::kOnnxRuntimeLibrary)) return nullptr;
  return runtime;
}

// The floor's process: after one untimed decode it answers "ready", then for each line read
// decodes the audio once and answers "<tokens> <milliseconds>", until its input ends. `setup`:
// "floor", or the program's sessions with "sequential" (its thread settings) or "parallel" (the
// runtime's parallel mode and default thread counts).
int floor_worker(const std::string& folder, double seconds, const std::string& setup) {
  const auto runtime = load_runtime();
  if (!runtime) return 1;
  std::string error;
  vl::bench::SessionSetup chosen;
  if (setup != "floor") chosen = {.sequential_with_counts = setup == "sequential", .basic_optimisation_without_arena = true};
  auto floor = vl::bench::BareTdt::open(runtime, folder, 8192, static_cast<int>(vl::allowed_cpus()), error, chosen);
  if (!floor) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const auto samples = bench_samples(seconds);
  if (floor->decode(samples) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    const auto started = std::chrono::steady_clock::now();
    const long tokens = floor->decode(samples);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%ld %.3f\n", tokens, ms);
    std::fflush(stdout);
  }
  return 0;
}

// The floor's process for `seconds` of audio, once it has answered "ready"; null with `error` set.
std::unique_ptr<vl::process::Child> start_floor(double seconds, std::string& error, const std::string& setup = "floor") {
  vl::process::Command command{.program = fs::read_symlink("/proc/self/exe").string(),
                               .args = {"--floor-worker=" + model_folder().string(), std::to_string(seconds), setup}};
  auto spawned = vl::process::Child::spawn(command);
  if (!spawned) {
    error = spawned.error_text();
    return nullptr;
  }
  auto child = std::move(spawned).value();
  auto ready = child->read_line(std::chrono::minutes(5));
  if (!ready || *ready != "ready") {
    error = "the floor's process did not start";
    return nullptr;
  }
  return child;
}

void BM_TdtGreedyDecoding(benchmark::State& state) {
  const auto runtime = load_runtime();
  if (!runtime) {
    state.SkipWithError("ONNX Runtime not found");
    return;
  }
  auto model = vl::parakeet::ParakeetModel::create(runtime, model_folder(), true);
  if (!model) {
    state.SkipWithError(model.error_text().c_str());
    return;
  }
  const double seconds = static_cast<double>(state.range(0));
  const int cpus = static_cast<int>(vl::allowed_cpus());
  const auto samples = bench_samples(seconds);
  // One untimed decode each first: the runtime sizes its buffers and starts its pools then.
  if (!model->transcribe_samples(samples, {})) {
    state.SkipWithError("the warm-up decode failed");
    return;
  }
  const long threads = process_threads();
  std::string error;
  auto floor = start_floor(seconds, error);
  if (!floor) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t tokens = 0;
  const auto runtime_before = model->time_in_runtime();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{0};
  double floor_s = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto result = model->transcribe_samples(samples, {});
    const auto between = Clock::now();
    ours += between - started;
    // The floor's own timing of its decode, after ours: the two never overlap.
    long floor_tokens = -1;
    if (floor->write_line("go")) {
      if (auto answer = floor->read_line(std::chrono::minutes(5))) {
        double ms = 0;
        if (std::sscanf(answer->c_str(), "%ld %lf", &floor_tokens, &ms) == 2) floor_s += ms / 1000.0;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(between - started).count());
    if (!result) {
      state.SkipWithError(result.error_text().c_str());
      return;
    }
    if (floor_tokens != static_cast<long>(result->tokens.size())) {
      state.SkipWithError("the floor decoded other tokens");
      return;
    }
    tokens += result->tokens.size();
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours).count();
  state.counters["rtf"] = ours_s / (seconds * n);
  state.counters["tokens"] = static_cast<double>(tokens) / n;
  state.counters["cpus"] = cpus;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["floor_ms"] = floor_s * 1000.0 / n;
  state.counters["ours/floor"] = ours_s / floor_s;
  // Beside it, the bare session runs of the same decode: the time inside the runtime's Run calls.
  const double in_runtime = std::chrono::duration<double>(model->time_in_runtime() - runtime_before).count();
  state.counters["runtime_ms"] = in_runtime * 1000.0 / n;
  state.counters["overhead_pct"] = in_runtime > 0 ? (ours_s - in_runtime) / in_runtime * 100.0 : 0.0;
}
BENCHMARK(BM_TdtGreedyDecoding)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The program's session thread settings (sequential execution, intra-op threads = the CPUs this
// process may use, inter-op 1) against the runtime's parallel mode with its default thread
// counts, everything else as the program sets it: two processes of their own, one decode each in
// turn, the first of a pair alternating. parallel/sequential above 1 means the program's settings
// are faster.
void BM_SessionThreadSettings(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  std::string error;
  auto sequential = start_floor(seconds, error, "sequential");
  if (!sequential) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto parallel = start_floor(seconds, error, "parallel");
  if (!parallel) {
    state.SkipWithError(error.c_str());
    return;
  }
  // One timed decode in `worker`: its milliseconds, or a negative number.
  const auto decode = [](vl::process::Child& worker) {
    if (!worker.write_line("go")) return -1.0;
    auto answer = worker.read_line(std::chrono::minutes(5));
    long tokens = 0;
    double ms = -1;
    if (!answer || std::sscanf(answer->c_str(), "%ld %lf", &tokens, &ms) != 2) return -1.0;
    return ms;
  };
  double sequential_ms = 0, parallel_ms = 0;
  bool sequential_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (sequential_first) {
      a = decode(*sequential);
      b = decode(*parallel);
    } else {
      b = decode(*parallel);
      a = decode(*sequential);
    }
    sequential_first = !sequential_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("a worker did not decode");
      return;
    }
    sequential_ms += a;
    parallel_ms += b;
    state.SetIterationTime(a / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpus"] = static_cast<double>(vl::allowed_cpus());
  state.counters["sequential_ms"] = sequential_ms / n;
  state.counters["parallel_ms"] = parallel_ms / n;
  state.counters["parallel/sequential"] = parallel_ms / sequential_ms;
}
BENCHMARK(BM_SessionThreadSettings)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]).starts_with("--floor-worker="))
    return floor_worker(std::string(argv[1]).substr(15), std::atof(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
