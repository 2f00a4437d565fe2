// The finish of a 5 s take on a generated Parakeet TDT model of the real sizes, and beside it the
// time the engine spends in the runtime's Run calls, so the program's own share is what remains.
// BM_FinishFiveSecondTake: finish_dictation_session alone (take checks, notice scan, engine
// choice, text joining and corrections). BM_ReleaseToFinalText: what a shortcut's release runs,
// the toggle's whole finishing with the text steps, the stored replacements, the history file
// and the result event; the paste into another window (X11) is not included. Each iteration of the
// first also decodes the take with the floor (bench/parakeet/bare_tdt.hpp: a bare runtime program
// with intra-op threads = the CPUs this process may use, inter-op 1, sequential execution), so
// ours / floor comes from the same run. Run it under taskset to pin the CPUs.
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

#include "bare_tdt.hpp"
#include "dictation/history_store.hpp"
#include "dictation/model.hpp"
#include "dictation/state.hpp"
#include "dictation/text_steps.hpp"
#include "dictation/toggle.hpp"
#include "support/crypto.hpp"
#include "support/store_file.hpp"
#include "dictation/session.hpp"
#include "dictation/transcribe.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "shell/app.hpp"
#include "support/allowed_cpus.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"
#include "transcription/vocabulary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl;
using namespace vl::dictation;

// The path depends only on the process id, so both benchmarks use the same folder. Each must
// destroy its instance before the next one generates its model, which holds while they run one
// after the other.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("dictation-bench-" + std::to_string(::getpid()));
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The catalogue's first model, with the real widths and a dense joint, padded to its sizes.
bool make_model(const fs::path& models) {
  // 8192 numbered tokens, each beginning with the SentencePiece word mark, then "<blk>" at index
  // 8192. The floor is opened with the same 8192, so the two have to change together.
  nlohmann::json vocab = nlohmann::json::array();
  for (int i = 0; i < 8192; ++i) vocab.push_back("\u2581t" + std::to_string(i));
  vocab.push_back("<blk>");
  const nlohmann::json spec = {{"kind", "tdt"},   {"vocab", vocab},          {"dims", 1024},    {"dense", true},
                               {"layout", "daduz"}, {"state_dims", {2, 640}}, {"durations", 5}, {"pad", true}};
  // Creates the parent folder as well, which the spec file on the next line needs.
  fs::create_directories(models / "parakeet");
  std::ofstream(models / "spec.json") << spec.dump();
  // The script gets the spec and the output folder. The floor opens that folder by the same name,
  // so a rename has to be made in both places.
  process::Command c{.program = "/usr/bin/python3",
                     .args = {std::string(VL_BENCH_SOURCE_DIR) + "/tests/fixtures/parakeet/make_model.py",
                              (models / "spec.json").string(), (models / "parakeet" / "daduz-irarav-pro-int8").string()}};
  auto out = process::run(c);
  return out && out->success();
}

// Records nothing: it claims a running capture thread although none exists and has no shared
// capture state to offer. The samples come from the microphone class below.
class GivenCapture final : public SessionCapture {
 public:
  void start_recording() override {}
  bool capture_thread_running() const override { return true; }
  std::shared_ptr<DictationCaptureShared> shared() const override { return nullptr; }
};

// Ignores the requested device and hands out the take it was built with. stop_capture returns a
// copy of the member, so the same session can finish the same take in each iteration.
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

// The threads of this process now (the runtime's pools included).
long process_threads() {
  // Reads the count behind the eight characters of "Threads:" in the kernel's status file, or
  // gives 0 when there is no such line.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// The generated model, loaded; null (with the state's error set) when it cannot be.
struct LoadedModel {
  // Kept beside the engine because the floor opens its own sessions on this same runtime.
  std::shared_ptr<OnnxRuntime> onnx;
  std::shared_ptr<parakeet::ParakeetEngine> engine;
  std::shared_ptr<DictationModel> model;
  // A running total, so callers read it before and after a step and subtract. It dereferences the
  // loaded model without a check and is valid only on what load_model returned.
  std::chrono::nanoseconds runtime() const {
    return engine->current_model().write(
        [](std::optional<parakeet::LoadedSpeechModel>& m) { return m->parakeet()->time_in_runtime(); });
  }
};

// Generates the model, then loads the runtime, the engine on the folder and the model, in that
// order, since each step needs the one before. SkipWithError only marks the benchmark as failed,
// so the caller still has to return on an empty result.
std::optional<LoadedModel> load_model(benchmark::State& state, const BenchDir& dir) {
  if (!make_model(dir.path)) {
    state.SkipWithError("could not generate the model");
    return std::nullopt;
  }
  auto runtime = std::make_shared<OnnxRuntime>();
  if (!runtime->load(fs::path(VL_BENCH_BINARY_DIR) / "bin" / kOnnxRuntimeLibrary)) {
    state.SkipWithError("ONNX Runtime not found");
    return std::nullopt;
  }
  auto engine = parakeet::ParakeetEngine::new_with_models_dir(dir.path, runtime);
  if (!engine) {
    state.SkipWithError(engine.error_text().c_str());
    return std::nullopt;
  }
  // Only the Parakeet engine is connected, through a copy of its shared pointer; the other
  // connections stay empty.
  auto model = std::make_shared<DictationModel>(DictationModelConnections{
      .parakeet_engine = [e = *engine] { return e; },
      .whisper_engine = {},
      .parakeet_init = {},
      .recording_active = {},
  });
  // Two ways to fail: the call returns an error, or it succeeds and reports that nothing was
  // loaded.
  if (auto loaded = model->load_dictation_model(); !loaded || !loaded->loaded) {
    state.SkipWithError("the model did not load");
    return std::nullopt;
  }
  return LoadedModel{runtime, *engine, model};
}

// The fixed seed gives the same 5 x 16,000 = 80,000 samples on each call. That is how the
// session's take and the floor's take, built separately, are the same audio.
std::vector<float> five_seconds_of_noise() {
  std::mt19937 noise(3);
  std::normal_distribution<float> speech(0.0f, 0.1f);
  std::vector<float> samples(5 * 16000);
  for (float& s : samples) s = speech(noise);
  return samples;
}

// Everything a session needs apart from the sound hardware: the take is given, while the
// transcriber and the vocabulary corrections are the program's own, so their cost is in the
// measured time.
DictationSessionParts given_take_parts(std::shared_ptr<DictationModel> model) {
  DictationSessionParts parts;
  parts.microphone = std::make_shared<GivenMicrophone>(SessionTakeAudio{five_seconds_of_noise(), 0, 16000, false});
  // The take is already at 16,000 samples a second, so the samples are copied through and the rate
  // is ignored.
  parts.resample = [](std::span<const float> s, std::uint32_t) -> Result<std::vector<float>> {
    return std::vector<float>(s.begin(), s.end());
  };
  // A space goes in only once there is text before it: "a" and "b" give "a b", with no blank at
  // the start.
  parts.join_texts = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
  };
  parts.transcribe = dictation_transcriber(std::move(model));
  parts.correct_vocabulary = [](const std::string& text, const std::vector<std::string>& terms) {
    return transcription::apply_vocabulary_corrections(text, terms);
  };
  return parts;
}

void BM_FinishFiveSecondTake(benchmark::State& state) {
  BenchDir dir;
  auto loaded = load_model(state, dir);
  if (!loaded) return;
  // Declared before the session that is built on it, so it outlives it. Each take below is
  // finished with 1, the value set here.
  std::atomic<std::uint64_t> generation{1};
  DictationSession session(given_take_parts(loaded->model), generation);
  const std::vector<std::string> vocabulary = {"Vantiro", "dictation", "Parakeet", "Kubernetes", "PostgreSQL"};

  shell::App app;
  const long threads = process_threads();  // ours alone, before the floor's sessions exist
  const int cpus = static_cast<int>(allowed_cpus());
  std::string error;
  // Opens the model folder the engine has loaded, on the same runtime, so the ratio compares two
  // ways of running one model.
  auto floor = bench::BareTdt::open(loaded->onnx, dir.path / "parakeet" / "daduz-irarav-pro-int8", 8192, cpus, error);
  if (!floor) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<float> take = five_seconds_of_noise();
  std::chrono::nanoseconds total{0}, decode{0}, bare{0};
  for (auto _ : state) {
    // Each finish uses up a take, so a new one is acquired and armed per iteration. This and the
    // floor's decode run inside the benchmark loop, so the time the library prints covers them
    // too; the finish alone is in the counters.
    if (!session.acquire_dictation_capture(std::nullopt) || !session.arm_dictation_capture()) {
      state.SkipWithError("the take did not start");
      return;
    }
    const auto before = loaded->runtime();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = session.finish_dictation_session(app, DictationTakeSettings{}, vocabulary, 1);
    // Ends the finish and also starts the floor's interval, which is why the floor is decoded
    // straight after it.
    const auto finished = std::chrono::steady_clock::now();
    total += finished - started;
    decode += loaded->runtime() - before;
    if (!outcome) {
      state.SkipWithError(outcome.error_text().c_str());
      return;
    }
    // A negative result means that the decode failed.
    if (floor->decode(take) < 0) {
      state.SkipWithError("the floor failed");
      return;
    }
    bare += std::chrono::steady_clock::now() - finished;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count() / n;
  // What the finish spends outside the runtime: a finish of 110 ms with 100 ms in Run calls leaves
  // 10 ms.
  state.counters["own_ms"] = std::chrono::duration<double, std::milli>(total - decode).count() / n;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
  // The whole finish, the program's own steps included, over the bare decode alone.
  state.counters["ours/floor"] = std::chrono::duration<double>(total).count() / std::chrono::duration<double>(bare).count();
  state.counters["cpus"] = cpus;
  state.counters["threads"] = static_cast<double>(threads);
}
// A fixed count makes the library call the function once, so the model is generated and loaded a
// single time and the averages cover 20 takes.
BENCHMARK(BM_FinishFiveSecondTake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ReleaseToFinalText(benchmark::State& state) {
  BenchDir dir;
  auto loaded = load_model(state, dir);
  if (!loaded) return;
  // Declared before the session, which works on the hub's generation and must not outlive it.
  DictationStatusHub hub;
  std::atomic<int> results{0};
  DictationReportHooks reports;
  // Counts only the result event; the loop uses the count to tell whether a release ended in a
  // final text.
  reports.emit_all = [&](std::string_view event, const nlohmann::json&) {
    if (event == kDictationResultEvent) ++results;
  };
  DictationSession session(given_take_parts(loaded->model), hub.generation);
  // Set only now because it captures the session, which did not exist when the other hook was
  // written. The hub is connected once both are in place.
  reports.cancel_session = [&] { session.cancel_dictation_session(); };
  hub.connect(reports);

  auto history = std::make_shared<DictationHistoryStore>(
      std::make_shared<StoreFiles>(), [path = dir.path / "dictation-history.json"]() -> Result<fs::path> { return path; },
      [](std::string_view, const nlohmann::json&) {});
  // Stored before the clock starts, so the replacement step has four entries to work through and
  // writing them is not measured.
  for (const auto& [heard, corrected] : std::vector<std::pair<std::string, std::string>>{
           {"post gres", "PostgreSQL"}, {"cube nets", "Kubernetes"}, {"jason", "JSON"}, {"get hub", "GitHub"}})
    (void)history->save_dictation_replacement(heard, corrected);

  DictationToggleParts p;
  DictationSettings settings;
  settings.enabled = true;
  settings.shortcut = "Ctrl+Alt+D";
  settings.sound = false;
  settings.streaming = false;
  settings.styles = {{"work", Tone::formal}};
  // Returns the settings object above by reference capture, so that object has to live as long as
  // the toggle.
  p.load_settings = [&] { return settings; };
  p.parses = [](std::string_view) { return true; };
  p.acquire_capture = [&](std::optional<std::string> mic) { return session.acquire_dictation_capture(std::move(mic)); };
  p.arm_capture = [&] { return session.arm_dictation_capture(); };
  p.active = [&] { return session.active(); };
  shell::App app;
  // Passes on the generation number that the toggle supplies, unlike the first benchmark with its
  // constant 1.
  p.finish_session = [&](const DictationTakeSettings& s, const std::vector<std::string>& vocabulary, std::uint64_t g) {
    return session.finish_dictation_session(app, s, vocabulary, g);
  };
  p.cancel_session = [&] { session.cancel_dictation_session(); };
  // A fixed target, so no window system is asked which application is in front.
  p.capture_foreground_app = [] { return PasteTarget{"slack", "", 0, 0}; };
  p.load_custom_vocabulary = [] { return std::vector<std::string>{"Vantiro", "dictation", "Parakeet"}; };
  p.load_replacements = [&] { return history->load_dictation_replacements(); };
  p.resolve_language = [](const DictationSettings&) { return std::string("en"); };
  p.text = rule_text_steps();
  std::chrono::nanoseconds recording{0};
  // Wraps the history write to time it without changing its result. It runs within the release, so
  // its time is part of release_ms and own_ms, not an addition to them.
  p.record_history = [&](const Entry& e) {
    const auto began = std::chrono::steady_clock::now();
    auto recorded = history->record_dictation_history(e);
    recording += std::chrono::steady_clock::now() - began;
    return recorded;
  };
  p.new_id = [] { return crypto::uuid_v4(); };
  // Takes the parts by move, so all of them must be set above this line. Being declared last, the
  // toggle is destroyed first, while the session, history and settings its callbacks refer to
  // still exist.
  DictationToggle toggle(hub, std::move(p));

  std::chrono::nanoseconds total{0}, decode{0};
  for (auto _ : state) {
    // The same call serves for press and release: with no take active it starts one, with a take
    // active it finishes it. The check below makes sure that the timed call really is a release.
    toggle.run_dictation_toggle(false);  // the press: the take starts
    if (!session.active()) {
      state.SkipWithError("the take did not start");
      return;
    }
    // The count must grow by exactly one during the release. The check follows directly after the
    // call, so the result event has to be emitted before the call returns.
    const int before_results = results.load();
    const auto before = loaded->runtime();
    const auto started = std::chrono::steady_clock::now();
    toggle.run_dictation_toggle(false);  // the release
    total += std::chrono::steady_clock::now() - started;
    decode += loaded->runtime() - before;
    if (results.load() != before_results + 1) {
      state.SkipWithError(("no final text: " + hub.status().dump()).c_str());
      return;
    }
  }
  toggle.stop();
  const double n = static_cast<double>(state.iterations());
  state.counters["release_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count() / n;
  // For example, a release of 130 ms with 100 ms in the runtime gives 30 ms, of which history_ms
  // shows the part spent on the file.
  state.counters["own_ms"] = std::chrono::duration<double, std::milli>(total - decode).count() / n;
  // Of which the history file's write (it is made durable before the take is reported).
  state.counters["history_ms"] = std::chrono::duration<double, std::milli>(recording).count() / n;
}
BENCHMARK(BM_ReleaseToFinalText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
