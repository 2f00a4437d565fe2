// The real program importing the same speech file several times in a row with the local Whisper
// engine (a generated model of the tiny dimensions): its resident memory before each import, after
// the model was unloaded at the end of the one before, against the level before the first; and
// each import's own peak (the process's high-water mark, reset before the import) above the level
// before it, over the 16 kHz float samples of the file.
// usage: memory_bench MODEL AUDIO [IMPORTS]   (bench/memory/run.sh makes the model and the audio)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"

namespace {

using namespace std::chrono_literals;
using vl::test::EventStream;
using vl::test::RunningApp;
using nlohmann::json;

// A field of /proc/PID/status in MiB (0 when it cannot be read).
double status_mib(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0.0;
}

// Sets the high-water mark of the resident size back to the size now.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double seconds_of_wav(const std::filesystem::path& wav) {
  // 16-bit mono 16 kHz, a 44-byte header.
  return static_cast<double>(std::filesystem::file_size(wav) - 44) / 2.0 / 16000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL AUDIO [IMPORTS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path model = argv[1];
  const std::filesystem::path audio = std::filesystem::absolute(argv[2]);
  const int imports = argc > 3 ? std::atoi(argv[3]) : 10;
  RunningApp app;
  if (!app.ready()) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.log().c_str());
    return 1;
  }
  if (app.call("initialize_fresh_database")->status != 200) return 1;
  const auto models = app.dir() / "appdata" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(model, models / "ggml-tiny.bin", std::filesystem::copy_options::overwrite_existing);
  const double samples_mib = seconds_of_wav(audio) * 16000.0 * sizeof(float) / (1024.0 * 1024.0);

  EventStream events(app);
  const int pid = app.pid();
  double first = 0.0;
  double second = 0.0;
  double last = 0.0;
  double worst_peak = 0.0;
  for (int i = 0; i < imports; ++i) {
    const auto valid = app.call("validate_audio_file_command", json{{"path", audio.string()}}.dump());
    if (!valid || valid->status != 200) {
      std::fprintf(stderr, "the file was refused: %s\n", valid ? valid->body.c_str() : "no answer");
      return 1;
    }
    const double before = status_mib(pid, "VmRSS");
    const double before_files = status_mib(pid, "RssFile");
    if (i == 0) first = before;
    if (i == 1) second = before;
    last = before;
    reset_peak(pid);
    const auto began = std::chrono::steady_clock::now();
    const auto started = app.call("start_import_audio_command",
                                  json{{"sourcePath", audio.string()}, {"title", fmt::format("Import {}", i + 1)},
                                       {"language", "en"}, {"model", "tiny"}, {"provider", "localWhisper"}}
                                      .dump());
    if (!started || started->status != 200) {
      std::fprintf(stderr, "the import did not start: %s\n", started ? started->body.c_str() : "no answer");
      return 1;
    }
    const auto seen = events.until("import-complete", "import-", 600s);
    if (seen.empty() || seen.back().first != "import-complete") {
      std::fprintf(stderr, "the import did not complete:\n%s\n", app.log().c_str());
      return 1;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double peak = status_mib(pid, "VmHWM") - before;
    worst_peak = std::max(worst_peak, peak);
    std::printf("import %2d: resident before %6.1f MiB (%.1f of it mapped files), peak above that %6.1f MiB (%.2fx the samples), %.1f s\n",
                i + 1, before, before_files, peak, peak / samples_mib, took);
    std::fflush(stdout);
  }
  // What the last import's ending work (the stored meeting, the list's refresh) still held a
  // moment ago is let go.
  std::this_thread::sleep_for(3s);
  const double after = status_mib(pid, "VmRSS");
  std::printf("resident before the first import %.1f MiB, before the last %.1f MiB, after the last %.1f MiB (%.1f of it "
              "mapped files): %.2fx the first\n",
              first, last, after, status_mib(pid, "RssFile"), after / first);
  std::printf("after the last import over before the second (the libraries an import maps are mapped then): %.2fx\n",
              after / second);
  std::printf("samples %.1f MiB; the highest import peak %.2fx them\n", samples_mib, worst_peak / samples_mib);
  return 0;
}
