// Start-up time of vantiro_log (headless) until its first command is answered over the bridge,
// and its resident memory once idle. Run by hand: build/bin/startup_bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/bridge/running_app.hpp"
#include "support/paths.hpp"

namespace {

using namespace std::chrono;

// VmRSS of a process in KiB; 0 when it cannot be read.
double resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    vl::test::RunningApp app;
    bool answered = false;
    if (app.ready()) {
      auto res = app.call("get_onboarding_status");
      answered = res && res->status == 200;
    }
    auto elapsed = duration<double>(steady_clock::now() - start).count();
    if (!answered) {
      state.SkipWithError("the program did not answer");
      break;
    }
    state.SetIterationTime(elapsed);
    state.PauseTiming();
    std::this_thread::sleep_for(seconds(1));
    rss = resident_kib(app.pid());
    app.stop();
    state.ResumeTiming();
  }
  state.counters["idle_rss_MiB"] = rss / 1024.0;
}
BENCHMARK(BM_StartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The program sits next to this benchmark in bin/.
  if (!std::getenv("VL_BINARY_DIR")) setenv("VL_BINARY_DIR", vl::paths::executable_dir().parent_path().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
