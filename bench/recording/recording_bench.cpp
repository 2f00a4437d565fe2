// One recorded meeting through the real program on the test sound server, transcribed by the
// loopback cloud speech service: how long after the end of each spoken segment its
// transcript-update reaches the interface, and the program's CPU and memory while recording.
// Run by hand: bench/recording/run.sh [PHRASES] (the script starts the sound server).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

#include "e2e/recording/meeting_rig.hpp"

namespace {

using namespace std::chrono;
using vl::test::meeting::MeetingRig;

struct CpuSample {
  double cpu_seconds = 0;
  double rss_mib = 0;
};

CpuSample sample_process(int pid) {
  CpuSample out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  out.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) out.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
  return out;
}

// Where the speech of each 14 s phrase ends in a 16-bit mono WAV file, in seconds from its start.
std::vector<double> phrase_ends(const std::filesystem::path& wav, int phrases) {
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t kRate = 16000, kFrame = kRate / 100;
  std::vector<double> ends(static_cast<std::size_t>(phrases), 0.0);
  for (std::size_t frame = 0; 44 + (frame + 1) * kFrame * 2 <= bytes.size(); ++frame) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t at = 44 + (frame * kFrame + i) * 2;
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                               static_cast<unsigned char>(bytes[at + 1]) << 8);
      sum += (v / 32768.0) * (v / 32768.0);
    }
    const double t = static_cast<double>(frame * kFrame) / kRate;
    const auto phrase = static_cast<std::size_t>(t / 14.0);
    if (phrase < ends.size() && std::sqrt(sum / kFrame) > 0.01) ends[phrase] = t + 0.01;
  }
  return ends;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

class Bench : public MeetingRig {
 public:
  int run(int phrases) {
    launch();
    if (!ready()) return 1;
    vl::test::EventStream events(*app_);
    start(events, "Benchmark");
    const auto started = steady_clock::now();
    const auto before = sample_process(app_->pid());

    const auto wav = vl::test::meeting::phrases_file(work_, phrases);
    const auto ends = phrase_ends(wav, phrases);
    const auto played = steady_clock::now();
    auto mic = vl::test::meeting::play("mic_feed", wav);
    if (!mic) return 1;
    double peak_rss = before.rss_mib, rss_sum = 0;
    int rss_count = 0;
    while (mic->is_running()) {
      std::this_thread::sleep_for(500ms);
      const auto now = sample_process(app_->pid());
      peak_rss = std::max(peak_rss, now.rss_mib);
      rss_sum += now.rss_mib;
      ++rss_count;
    }
    events.settle("transcript-update", 4s, 60s);
    const auto after = sample_process(app_->pid());
    const double wall = duration<double>(steady_clock::now() - started).count();

    // Recording time and playing time differ by well under the 2.5 s of silence after each
    // phrase, so an update belongs to the phrase whose 14 s window holds its start; a phrase is
    // done when its last update arrives.
    const auto arrivals = events.arrival_times("transcript-update");
    const auto updates = events.until("transcript-update", "transcript-update", 1s);
    std::vector<std::optional<steady_clock::time_point>> phrase_done(ends.size());
    for (std::size_t k = 0; k < updates.size() && k < arrivals.size(); ++k) {
      const auto& payload = updates[k].second;
      const auto phrase = static_cast<std::size_t>(std::max(0.0, payload["audio_start_time"].get<double>()) / 14.0);
      if (phrase < phrase_done.size()) phrase_done[phrase] = arrivals[k];
      if (std::getenv("BENCH_VERBOSE"))
        std::printf("  update %.2f-%.2f s arrived at %.2f s\n", payload["audio_start_time"].get<double>(),
                    payload["audio_end_time"].get<double>(), duration<double>(arrivals[k] - played).count());
    }
    std::vector<double> delays_ms;
    for (std::size_t k = 0; k < phrase_done.size(); ++k) {
      if (!phrase_done[k]) continue;
      const auto spoken_end = played + duration_cast<steady_clock::duration>(duration<double>(ends[k]));
      delays_ms.push_back(duration<double, std::milli>(*phrase_done[k] - spoken_end).count());
    }
    vl::test::meeting::call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}});
    events.until("recording-stopped", "", 120s);

    if (const char* log = std::getenv("BENCH_LOG")) std::ofstream(log) << app_->log();
    std::printf("phrases played            %d (%.1f s of audio)\n", phrases, 14.0 * phrases);
    std::printf("transcript updates        %zu in %zu phrases\n", updates.size(), delays_ms.size());
    if (!delays_ms.empty()) {
      // Counted from when the player was started, so the player's own start-up is included.
      const double mean = std::accumulate(delays_ms.begin(), delays_ms.end(), 0.0) / static_cast<double>(delays_ms.size());
      std::printf("end of phrase -> update   mean %.0f ms, median %.0f ms, p95 %.0f ms, max %.0f ms\n", mean,
                  percentile(delays_ms, 0.5), percentile(delays_ms, 0.95), percentile(delays_ms, 1.0));
    }
    std::printf("CPU while recording       %.1f %% of one core\n", 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall);
    std::printf("resident memory           start %.1f MiB, mean %.1f MiB, peak %.1f MiB\n", before.rss_mib,
                rss_count ? rss_sum / rss_count : before.rss_mib, peak_rss);
    return delays_ms.empty() ? 1 : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "needs the test sound server: run bench/recording/run.sh\n");
    return 2;
  }
  const int phrases = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return Bench().run(phrases);
}
