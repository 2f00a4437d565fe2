// The finish of a 5 s take on a generated Parakeet TDT model of the real sizes: the whole
// finish_dictation_session, and beside it the time the engine spends in the runtime's Run calls,
// so the program's own share (take checks, notice scan, engine choice, text joining and
// corrections) is what remains. The capture's own stop and the shortcut's path are not included.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <unistd.h>

#include "dictation/model.hpp"
#include "dictation/session.hpp"
#include "dictation/transcribe.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "shell/app.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"
#include "transcription/vocabulary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl;
using namespace vl::dictation;

struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("dictation-bench-" + std::to_string(::getpid()));
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The catalogue's first model, with the real widths and a dense joint, padded to its sizes.
bool make_model(const fs::path& models) {
  nlohmann::json vocab = nlohmann::json::array();
  for (int i = 0; i < 8192; ++i) vocab.push_back("\u2581t" + std::to_string(i));
  vocab.push_back("<blk>");
  const nlohmann::json spec = {{"kind", "tdt"},   {"vocab", vocab},          {"dims", 1024},    {"dense", true},
                               {"layout", "daduz"}, {"state_dims", {2, 640}}, {"durations", 5}, {"pad", true}};
  fs::create_directories(models / "parakeet");
  std::ofstream(models / "spec.json") << spec.dump();
  process::Command c{.program = "/usr/bin/python3",
                     .args = {std::string(VL_BENCH_SOURCE_DIR) + "/tests/fixtures/parakeet/make_model.py",
                              (models / "spec.json").string(), (models / "parakeet" / "daduz-irarav-pro-int8").string()}};
  auto out = process::run(c);
  return out && out->success();
}

class GivenCapture final : public SessionCapture {
 public:
  void start_recording() override {}
  bool capture_thread_running() const override { return true; }
  std::shared_ptr<DictationCaptureShared> shared() const override { return nullptr; }
};

class GivenMicrophone final : public SessionMicrophone {
 public:
  explicit GivenMicrophone(SessionTakeAudio take) : take_(std::move(take)) {}
  std::unique_ptr<SessionCapture> start_capture(std::optional<std::string>, bool) override {
    return std::make_unique<GivenCapture>();
  }
  Status open_capture(SessionCapture&) override { return ok(); }
  Result<SessionTakeAudio> stop_capture(std::unique_ptr<SessionCapture>) override { return take_; }

 private:
  SessionTakeAudio take_;
};

void BM_FinishFiveSecondTake(benchmark::State& state) {
  BenchDir dir;
  if (!make_model(dir.path)) {
    state.SkipWithError("could not generate the model");
    return;
  }
  auto runtime = std::make_shared<OnnxRuntime>();
  if (!runtime->load(fs::path(VL_BENCH_BINARY_DIR) / "bin" / kOnnxRuntimeLibrary)) {
    state.SkipWithError("ONNX Runtime not found");
    return;
  }
  auto engine = parakeet::ParakeetEngine::new_with_models_dir(dir.path, runtime);
  if (!engine) {
    state.SkipWithError(engine.error_text().c_str());
    return;
  }
  auto model = std::make_shared<DictationModel>(DictationModelConnections{
      .parakeet_engine = [e = *engine] { return e; },
      .whisper_engine = {},
      .parakeet_init = {},
      .recording_active = {},
  });
  if (auto loaded = model->load_dictation_model(); !loaded || !loaded->loaded) {
    state.SkipWithError("the model did not load");
    return;
  }

  std::mt19937 noise(3);
  std::normal_distribution<float> speech(0.0f, 0.1f);
  std::vector<float> samples(5 * 16000);
  for (float& s : samples) s = speech(noise);
  DictationSessionParts parts;
  parts.microphone = std::make_shared<GivenMicrophone>(SessionTakeAudio{samples, 0, 16000, false});
  parts.resample = [](std::span<const float> s, std::uint32_t) -> Result<std::vector<float>> {
    return std::vector<float>(s.begin(), s.end());
  };
  parts.join_texts = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
  };
  parts.transcribe = dictation_transcriber(model);
  parts.correct_vocabulary = [](const std::string& text, const std::vector<std::string>& terms) {
    return transcription::apply_vocabulary_corrections(text, terms);
  };
  std::atomic<std::uint64_t> generation{1};
  DictationSession session(std::move(parts), generation);
  const std::vector<std::string> vocabulary = {"Vantiro", "dictation", "Parakeet", "Kubernetes", "PostgreSQL"};

  shell::App app;
  std::chrono::nanoseconds total{0}, decode{0};
  for (auto _ : state) {
    if (!session.acquire_dictation_capture(std::nullopt) || !session.arm_dictation_capture()) {
      state.SkipWithError("the take did not start");
      return;
    }
    const auto before = (*engine)->current_model().write(
        [](std::optional<parakeet::LoadedSpeechModel>& m) { return m->parakeet()->time_in_runtime(); });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = session.finish_dictation_session(app, DictationTakeSettings{},
                                                    vocabulary, 1);
    total += std::chrono::steady_clock::now() - started;
    decode += (*engine)->current_model().write([](std::optional<parakeet::LoadedSpeechModel>& m) {
      return m->parakeet()->time_in_runtime();
    }) - before;
    if (!outcome) {
      state.SkipWithError(outcome.error_text().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count() / n;
  state.counters["own_ms"] = std::chrono::duration<double, std::milli>(total - decode).count() / n;
}
BENCHMARK(BM_FinishFiveSecondTake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
