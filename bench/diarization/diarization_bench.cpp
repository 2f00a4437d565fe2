// Speed of both diarization paths on one hour of audio, as multiples of real time, with the peak
// memory of each, on generated models of the real tensor sizes (128 mel features in, 512-wide
// frame embeddings, the default streaming parameters; 10 s segmentation windows with 589 frames of
// 7 classes; 80-band features to 192-wide voice embeddings). Beside each, the reference measured
// in the same run: the model calls, the time inside the ONNX session runs of the same chunks or
// windows and embeddings, and ours / model calls.
//
// usage: diarization_bench [seconds] [threads] [sortformer|pipeline]   (defaults 3600, 2, both)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "diarization_engine/pipeline/speaker_pipeline.hpp"
#include "diarization_engine/sortformer/model.hpp"
#include "support/onnx_runtime.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only names the folder; main creates it. As main's first object after the arguments it is
// destroyed last, on each return path, after the models and sessions that were opened from its
// files.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("diarization-bench-" + std::to_string(::getpid()));
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Tells two failures apart: an empty result means the command could not be run and carries its own
// error text, otherwise the program ended without success and its error output is printed.
void run_or_die(vl::process::Command c) {
  auto out = vl::process::run(c);
  if (!out || !out->success()) {
    fmt::print(stderr, "{} failed: {}\n", c.program, out ? out->err : out.error_text());
    std::exit(1);
  }
}

// Peak resident memory since the last reset, in MiB.
double peak_mib() {
  // The kernel writes the line as "VmHWM:", blanks, a number and "kB". substr(6) drops the label,
  // stod skips the blanks and stops at the unit, so 524288 kB becomes 512 MiB. Without such a line
  // the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}
// Writing 5 sets the peak back to the memory resident now, not to zero, so the audio and models
// already loaded still count in the next reading. The temporary stream is flushed and closed at
// the end of the statement.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The two-speaker recording of the tests (45 s), repeated to `seconds`.
std::vector<float> hour_of_speech(const fs::path& dir, double seconds) {
  const std::string samples = std::string(VL_BENCH_SOURCE_DIR) + "/third_party/samples/";
  const auto a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), gap = (dir / "gap.wav").string();
  const auto both = (dir / "both.f32").string();
  // "sinc -1000" keeps what lies below 1 kHz, and "sinc 2500" in the next command keeps what lies
  // above 2.5 kHz. The two voices therefore occupy separate bands and differ clearly in their
  // features.
  run_or_die({.program = "sox", .args = {samples + "jfk.wav", "-r", "16000", "-c", "1", "-b", "16", a, "sinc", "-1000"}});
  run_or_die({.program = "sox", .args = {samples + "en-Wikipedia-Ignore_All_Rules.wav", "-r", "16000", "-c", "1", "-b", "16", b,
                                         "trim", "0", "20", "sinc", "2500"}});
  // No input file (-n): this produces 1.5 s of silence to put between the voices.
  run_or_die({.program = "sox", .args = {"-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "1.5"}});
  // Order a, gap, b, gap, a: 11 + 1.5 + 20 + 1.5 + 11 = 45 s. The output is raw 32-bit floats
  // without a header, so its bytes can be copied straight into a float vector.
  run_or_die({.program = "sox", .args = {a, gap, b, gap, a, "-t", "raw", "-e", "floating-point", "-b", "32", both}});
  std::ifstream in(both, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> piece(bytes.size() / sizeof(float));
  std::memcpy(piece.data(), bytes.data(), piece.size() * sizeof(float));
  const auto total = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(total);
  // The index wraps at the end of the piece, so 3600 s holds it 80 times; at each wrap the closing
  // voice a meets the opening one without a gap.
  for (std::size_t i = 0; i < total; ++i) out[i] = piece[i % piece.size()];
  return out;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  BenchDir dir;
  fs::create_directories(dir.path);
  const nlohmann::json spec = {{"sortformer", {{"dense", 4}}}, {"segmentation", {{"dense", 16}}}, {"embedding", {{"dim", 192}, {"dense", 2}}}};
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the script reads it.
  std::ofstream(dir.path / "spec.json") << spec.dump();
  run_or_die({.program = "/usr/bin/python3",
              .args = {std::string(VL_BENCH_SOURCE_DIR) + "/tests/fixtures/diarization/make_models.py",
                       (dir.path / "spec.json").string(), (dir.path / "models").string()}});
  auto runtime = std::make_shared<vl::OnnxRuntime>();
  if (!runtime->load(fs::path(VL_BENCH_BINARY_DIR) / "bin" / vl::kOnnxRuntimeLibrary)) {
    fmt::print(stderr, "ONNX Runtime not found\n");
    return 1;
  }
  // Built before any clock starts or the peak is reset, so sox and the repeating cost neither path
  // any time.
  const std::vector<float> audio = hour_of_speech(dir.path, seconds);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  // Each path is skipped only when the other one is named; an empty or unknown word runs both.
  const std::string only = argc > 3 ? argv[3] : "";
  fmt::print("audio {:.0f} s, {} intra-op threads\n", seconds, threads);

  if (only != "pipeline") {
    auto model = vl::diarization::SortformerModel::create(runtime, dir.path / "models" / "model.onnx", threads, {});
    if (!model) return fmt::print(stderr, "{}\n", model.error_text()), 1;
    reset_peak();
    std::chrono::nanoseconds in_session{0};
    std::size_t chunks = 0;
    std::vector<float> samples = audio;  // the engine hands its samples over; the copy is not ours to time
    const auto start = Clock::now();
    // The callback adds up the session time of each chunk during the timed call itself. Both
    // figures come from one run, so a change in the machine's load cannot fall on just one of
    // them.
    auto turns = model->diarize(std::move(samples), 16000, 1, {{}, [&](const vl::diarization::SortformerChunkTrace& t) {
                                                   in_session += t.session_time;
                                                   ++chunks;
                                                 }});
    const double took = since(start);
    if (!turns) return fmt::print(stderr, "{}\n", turns.error_text()), 1;
    const double session = std::chrono::duration<double>(in_session).count();
    fmt::print("sortformer: {:.1f} s, {:.0f}x real time, peak {:.0f} MiB, {} chunks, {} turns\n", took, seconds / took,
               peak_mib(), chunks, turns->size());
    // With 40 s in total and 32 s in the session, this reports 8.0 s added and the next line a
    // ratio of 1.25; 1.00 would mean nothing was spent outside the model calls.
    fmt::print("  reference, the bare session runs of the same chunks: {:.1f} s ({:.0f}x real time); "
               "features, cache and turns add {:.1f} s\n",
               session, seconds / session, took - session);
    fmt::print("  sortformer ours / model calls: {:.2f}\n", took / session);
  }
  if (only != "sortformer") {
    vl::diarization::SpeakerPipelineConfig config;
    config.segmentation_model = dir.path / "models" / "segmentation" / "model.onnx";
    config.embedding_model = dir.path / "models" / "embedding.onnx";
    config.threads = threads;
    auto pipeline = vl::diarization::SpeakerPipeline::create(runtime, config);
    if (!pipeline) return fmt::print(stderr, "{}\n", pipeline.error_text()), 1;
    // Needed again here, or the peak of the Sortformer path would show up as this one's. That
    // model went out of scope with its block.
    reset_peak();
    const auto start = Clock::now();
    auto turns = pipeline->process(audio);
    const double took = since(start);
    if (!turns) return fmt::print(stderr, "{}\n", turns.error_text()), 1;
    const double models = std::chrono::duration<double>(pipeline->time_in_models()).count();
    fmt::print("pipeline: {:.1f} s, {:.0f}x real time, peak {:.0f} MiB, {} turns\n", took, seconds / took, peak_mib(), turns->size());
    fmt::print("  model calls (segmentation and embedding session runs): {:.1f} s; pipeline ours / model calls: {:.2f}\n",
               models, took / models);

    // Reference: the bare segmentation session over the same windows (10 s, 1 s apart, 8 a call).
    auto segmentation = vl::diarization::SegmentationModel::open(runtime, config.segmentation_model, threads);
    if (!segmentation) return fmt::print(stderr, "{}\n", segmentation.error_text()), 1;
    // At 16,000 samples a second: 10 s windows, 1 s apart.
    const std::size_t window = 160000, shift = 16000;
    // Counts up to the first window that reaches the end of the audio: 3600 s gives 3590 + 1 =
    // 3591 windows, and audio of 10 s or less gives one.
    std::size_t windows = 1;
    while ((windows - 1) * shift + window < audio.size()) ++windows;
    std::vector<float> batch(8 * window, 0.0f);
    // Taken after the model is open, so loading it is not counted; filling the batches is.
    const auto ref_start = Clock::now();
    for (std::size_t first = 0; first < windows; first += 8) {
      const std::size_t count = std::min<std::size_t>(8, windows - first);
      // Resizes and clears the batch for each call. 3591 windows make 448 full calls and one of 7,
      // and a window running past the end of the audio keeps zeros there instead of samples from
      // the batch before.
      batch.assign(count * window, 0.0f);
      for (std::size_t w = 0; w < count; ++w) {
        // Below audio.size() for any window after the first, because the counting loop stops at
        // the first window that reaches the end. The subtraction in the copy therefore cannot wrap
        // around.
        const std::size_t s = (first + w) * shift;
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(s), std::min(window, audio.size() - s),
                    batch.begin() + static_cast<std::ptrdiff_t>(w * window));
      }
      if (!segmentation->run(batch, count)) return 1;
    }
    const double ref = since(ref_start);
    fmt::print("  reference, the bare segmentation session runs of the same {} windows: {:.1f} s ({:.0f}x real time); "
               "embeddings, clustering and turns add {:.1f} s\n",
               windows, ref, seconds / ref, took - ref);
  }
  return 0;
}
