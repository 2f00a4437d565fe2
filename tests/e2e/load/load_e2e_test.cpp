// The real program on two cores, recording with live transcription while 50 callers read through
// the bridge and 10 readers follow the event stream (and one more stops reading) for 60 s: every
// call answers, every transcribed segment reaches every reader, and memory stays flat. Prints the
// call latencies and the memory figures.
#include <sched.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

constexpr int kCallers = 50;
constexpr int kReaders = 10;
constexpr auto kWarmUp = 10s;
constexpr auto kLoad = 60s;
// What the program may gain between the end of the warm-up and the end of the load: the
// recording's own buffers until its next checkpoint and the transcript so far, not a share of
// every call made.
constexpr long kGrowthKiB = 48 * 1024;

// A checked build keeps freed blocks aside for a while (its quarantine, up to 256 MiB), which the
// resident size would count as growth: there the program runs without it, so that the size follows
// what the program holds.
RunningApp::Options measured_options() {
  RunningApp::Options options;
#ifdef VL_SANITIZED
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.env = {{"ASAN_OPTIONS", std::string(inherited ? inherited : "") + ":quarantine_size_mb=0"}};
#endif
  return options;
}

long rss_kib(int pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// The last two processors this process may use (all of them when it has two or fewer).
cpu_set_t two_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  return two;
}

class Load : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    // The program inherits this thread's processors; the test's own threads keep all of them.
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    cpu_set_t two = two_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    launch(measured_options());
    sched_setaffinity(0, sizeof(all), &all);
  }
};

struct CallerFigures {
  std::vector<double> millis;
  std::vector<std::string> failures;
};

// Asks for the event stream over a bare socket and then reads nothing.
class SilentReader {
 public:
  explicit SilentReader(const RunningApp& app) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(app.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                                "\r\nAuthorization: Bearer " + app.token() + "\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
          ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~SilentReader() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

TEST_F(Load, callers_and_readers_during_a_transcribed_recording_get_every_answer_and_segment) {
  // A library to list: meetings with transcripts, as the meetings page reads them.
  std::string meeting_id;
  for (int m = 0; m < 20; ++m) {
    nlohmann::json rows = nlohmann::json::array();
    for (int s = 0; s < 40; ++s)
      rows.push_back({{"id", "seg_" + std::to_string(s)},
                      {"text", "segment " + std::to_string(s) + " of the weekly planning meeting"},
                      {"timestamp", "2026-01-05T10:00:00Z"},
                      {"audio_start_time", s * 5.0},
                      {"audio_end_time", s * 5.0 + 4.0},
                      {"speaker", nullptr},
                      {"confidence", 0.9},
                      {"is_partial", false}});
    auto saved = body(call(*app_, "api_save_transcript",
                           {{"meetingTitle", "Planning " + std::to_string(m)}, {"transcripts", rows}, {"folderPath", nullptr}}));
    ASSERT_EQ(saved["status"], "success") << saved.dump();
    meeting_id = saved["meeting_id"].get<std::string>();
  }
  const std::vector<std::pair<std::string, nlohmann::json>> reads{
      {"api_get_meetings", nlohmann::json::object()},
      {"api_get_model_config", nlohmann::json::object()},
      {"get_audio_devices", nlohmann::json::object()},
      {"get_recording_state", nlohmann::json::object()},
      {"is_recording", nlohmann::json::object()},
      {"get_transcript_history", nlohmann::json::object()},
      {"api_get_transcript_config", nlohmann::json::object()},
      {"api_get_meeting", {{"meetingId", meeting_id}}},
  };
  for (const auto& [command, args] : reads) ASSERT_EQ(answer(call(*app_, command, args)).substr(0, 4), "200 ") << command;

  std::vector<std::unique_ptr<EventStream>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<EventStream>(*app_));
  SilentReader silent(*app_);
  ASSERT_TRUE(silent.ok());
  start(*readers[0], "Under load");
  auto mic = play("mic_feed", phrases_file(work_, 5));
  auto system = play("meet_sink", sample("en-Wikipedia-Ignore_All_Rules.wav"));
  ASSERT_TRUE(mic && system);

  std::atomic<bool> stop = false;
  std::vector<CallerFigures> figures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      httplib::Client client = app_->client();
      const auto headers = app_->headers();
      for (std::size_t n = static_cast<std::size_t>(c); !stop; ++n) {
        const auto& [command, args] = reads[n % reads.size()];
        const auto began = std::chrono::steady_clock::now();
        auto res = client.Post("/invoke/" + command, headers, args.dump(), "application/json");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
        figures[c].millis.push_back(took.count());
        if (!res || res->status != 200)
          figures[c].failures.push_back(command + ": " + (res ? answer(res) : "no answer, " + httplib::to_string(res.error())));
      }
    });
  }

  const auto load_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(load_start + kWarmUp);
  const long warm = rss_kib(app_->pid());
  long highest = warm;
  std::string series;  // every 10 s
  for (auto at = load_start + kWarmUp + 1s; at <= load_start + kLoad; at += 1s) {
    std::this_thread::sleep_until(at);
    const long now = rss_kib(app_->pid());
    highest = std::max(highest, now);
    if ((at - load_start) % 10s == 0s) series += fmt::format(" {:.1f}", now / 1024.0);
  }
  const long end = rss_kib(app_->pid());
  stop = true;
  for (auto& t : callers) t.join();

  std::vector<double> millis;
  std::vector<std::string> failures;
  for (auto& f : figures) {
    millis.insert(millis.end(), f.millis.begin(), f.millis.end());
    failures.insert(failures.end(), f.failures.begin(), f.failures.end());
  }
  const double p50 = percentile(millis, 0.50), p99 = percentile(millis, 0.99);
  std::printf("[load] %zu calls by %d callers in %lld s, %zu failed; p50 %.1f ms, p99 %.1f ms\n", millis.size(),
              kCallers, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLoad).count()),
              failures.size(), p50, p99);
  std::printf("[load] RSS after warm-up %.1f MiB, at the end %.1f MiB, highest %.1f MiB (MiB every 10 s:%s)\n",
              warm / 1024.0, end / 1024.0, highest / 1024.0, series.c_str());
  std::fflush(stdout);
  RecordProperty("calls", static_cast<int>(millis.size()));
  RecordProperty("p50_ms", std::to_string(p50));
  RecordProperty("p99_ms", std::to_string(p99));
  RecordProperty("rss_warm_kib", static_cast<int>(warm));
  RecordProperty("rss_end_kib", static_cast<int>(end));
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed calls, the first: " << failures.front();
  EXPECT_GT(millis.size(), static_cast<std::size_t>(kCallers));
  EXPECT_LE(end - warm, kGrowthKiB) << "RSS grew from " << warm << " KiB to " << end << " KiB";

  mic->wait(120s);
  system->wait(60s);
  readers[0]->settle("transcript-update", 4s, 30s);
  // The stop answers once the last audio is transcribed and encoded, which on a busy machine takes
  // longer than a read.
  httplib::Client stopping = app_->client();
  stopping.set_read_timeout(180, 0);
  const nlohmann::json stop_args = {{"args", {{"save_path", (work_ / "unused").string()}}}};
  ASSERT_EQ(answer(stopping.Post("/invoke/stop_recording", app_->headers(), stop_args.dump(), "application/json")),
            "200 null")
      << app_->log();
  std::vector<std::set<std::uint64_t>> delivered(kReaders);
  std::filesystem::path folder;
  for (int r = 0; r < kReaders; ++r)
    for (const auto& [name, payload] : readers[r]->until("recording-stopped", "", 120s)) {
      if (name == "transcript-update") delivered[r].insert(payload["sequence_id"].get<std::uint64_t>());
      if (name == "recording-stopped" && payload["folder_path"].is_string()) folder = payload["folder_path"].get<std::string>();
    }
  ASSERT_FALSE(folder.empty()) << app_->log();
  std::ifstream transcripts_file(folder / "transcripts.json");
  const auto saved = nlohmann::json::parse(transcripts_file, nullptr, false);
  const auto& segments = saved.is_array() ? saved : saved["segments"];

  // Every segment the meeting kept reached every reader.
  ASSERT_GE(segments.size(), 3u) << "each spoken phrase gives a segment";
  for (int r = 0; r < kReaders; ++r)
    for (const auto& segment : segments)
      EXPECT_TRUE(delivered[r].contains(segment["sequence_id"].get<std::uint64_t>()))
          << "reader " << r << " missed segment " << segment["sequence_id"];
  std::printf("[load] %zu segments, each received by all %d readers\n", segments.size(), kReaders);
}

}  // namespace
}  // namespace vl::test::meeting
