// Recordings of the real program killed with SIGKILL at random moments of their first 90 s: while
// audio comes in, while a checkpoint is being encoded (the first one always among them) and while
// the recording stops. Each point is its own program and data folder; several run at once. After
// each kill a restart must find an intact database and offer the recording with its audio up to
// a few seconds before the kill, both tracks playable, and no transcript line past the audio kept.
// The run prints the seconds lost per kill and their 95th percentile, which must stay within 5 s.
//
// VL_KILL_POINTS sets how many points run (3 by default, 20 for the full run), VL_KILL_PARALLEL
// how many at once, VL_FAULT_START the random start value.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>

#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::faults {
namespace {

using meeting::answer;
using meeting::body;
using meeting::call;

enum class Moment { recording, encoding, stopping };

const char* name_of(Moment m) {
  switch (m) {
    case Moment::recording: return "recording";
    case Moment::encoding: return "checkpoint encode";
    case Moment::stopping: return "stop";
  }
  return "?";
}

struct Plan {
  int index = 0;
  Moment moment = Moment::recording;
  double at_seconds = 0;     // recording: when to kill; stopping: when to stop
  int checkpoint = 0;        // encoding: which checkpoint's encode
  double delay_ms = 0;       // encoding: after the encode began; stopping: after the stop was asked
};

struct Report {
  Plan plan;
  std::string outcome;
  double recorded = 0;       // seconds of audio the recording held when it was killed
  int logged = 0;            // checkpoints the log had reported saved
  int on_disk = 0;           // complete checkpoint files after the kill
  double recovered = 0;      // seconds in the meeting's audio.mp4 after the restart
  double system = 0;         // seconds in its audio_system.wav
  double last_line = 0;      // where the meeting's last transcript line ends
  double recover_ms = 0;     // from the restart to the recording back in the library
  std::vector<std::string> failures;
};

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether ffmpeg decodes the whole file without a complaint.
std::string decode_problems(const std::filesystem::path& file) {
  process::Command c;
  c.program = "ffmpeg";
  c.args = {"-v", "error", "-i", file.string(), "-f", "null", "-"};
  c.timeout = 60s;
  auto r = process::run(c);
  if (!r) return r.error_text();
  if (!r->success() || !r->err.empty()) return "ffmpeg: " + r->err;
  return "";
}

// The length ffprobe gives a file; 0 when there is none or it gives no number.
double seconds_of(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return 0.0;
  process::Command c;
  c.program = "ffprobe";
  c.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  c.timeout = 60s;
  auto r = process::run(c);
  return r && r->success() ? std::strtod(r->out.c_str(), nullptr) : 0.0;
}

int complete_checkpoints(const std::filesystem::path& folder) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder / ".checkpoints", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".mp4") ++n;
  return n;
}

class Point : public meeting::MeetingRig {
 public:
  explicit Point(Plan plan) { report_.plan = plan; }

  Report run() {
    run_point();
    return report_;
  }

 private:
  void fail_with(const std::string& what) { report_.failures.push_back(what); }

  double active_seconds() {
    auto state = app_->call("get_recording_state");
    if (!state || state->status != 200) return -1;
    auto doc = nlohmann::json::parse(state->body, nullptr, false);
    return doc.is_object() && doc["active_duration"].is_number() ? doc["active_duration"].get<double>() : -1;
  }

  void run_point() {
    launch();
    if (!ready()) return fail_with("the program did not start: " + app_->log());
    std::filesystem::path folder;
    Clock::time_point started;
    {
      EventStream events(*app_);
      auto reply = call(*app_, "start_recording_with_devices_and_meeting",
                        {{"micDeviceName", meeting::kMicrophone},
                         {"systemDeviceName", meeting::kSystem},
                         {"meetingName", fmt::format("Kill point {}", report_.plan.index)}});
      if (answer(reply) != "200 null") return fail_with("start: " + answer(reply) + app_->log());
      if (events.until("recording-started", "recording-started").empty()) return fail_with("no recording-started");
      started = Clock::now();
      auto path = app_->call("get_meeting_folder_path");
      if (!path || path->status != 200) return fail_with("no meeting folder");
      folder = nlohmann::json::parse(path->body).get<std::string>();
    }
    const Plan& plan = report_.plan;
    std::future<httplib::Result> stopping;
    std::string before_stop;
    switch (plan.moment) {
      case Moment::recording:
        std::this_thread::sleep_until(started + std::chrono::duration<double>(plan.at_seconds));
        report_.recorded = active_seconds();
        break;
      case Moment::encoding: {
        // The encoder writes beside the checkpoint's name until the file is complete.
        const auto part = folder / ".checkpoints" / fmt::format("audio_chunk_{:03}.mp4.part", plan.checkpoint);
        const auto deadline = Clock::now() + 300s;
        while (!std::filesystem::exists(part) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
        if (!std::filesystem::exists(part))
          return fail_with(fmt::format("checkpoint {} never began; the log said:\n{}", plan.checkpoint, app_->log()));
        report_.recorded = active_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(plan.delay_ms));
        report_.outcome = std::filesystem::exists(part) ? "killed while ffmpeg wrote the checkpoint"
                                                        : "killed after the checkpoint was complete";
        break;
      }
      case Moment::stopping:
        std::this_thread::sleep_until(started + std::chrono::duration<double>(plan.at_seconds));
        report_.recorded = active_seconds();
        before_stop = app_->log();
        stopping = std::async(std::launch::async, [this] {
          return call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}});
        });
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(plan.delay_ms));
        break;
    }
    const std::string before = app_->log();
    kill_program(*app_);
    if (stopping.valid()) {
      auto stopped = stopping.get();
      report_.outcome = stopped && stopped->status == 200 ? "killed after the stop had answered" : "killed during the stop";
    }
    if (report_.outcome.empty()) report_.outcome = "killed while recording";
    // The stop writes a last, shorter checkpoint: the full ones are those saved before it began.
    report_.logged = count_of(before_stop.empty() ? before : before_stop, "Saved checkpoint ");
    report_.on_disk = complete_checkpoints(folder);
    const bool merged = before.find("Successfully merged ") != std::string::npos;

    const auto restarted_at = Clock::now();
    auto again = restart(*app_);
    if (!again->ready()) return fail_with("no restart: " + again->log());
    const auto db = app_->dir() / "appdata" / "meeting_minutes.sqlite";
    if (auto problems = database_problems(db); !problems.empty()) fail_with(problems);

    // The recording is in the library already (the stop stored it) or waits to be added.
    const std::string folder_text = folder.string();
    const auto stored = rows(db, "SELECT id FROM meetings WHERE folder_path = ?1", {folder_text});
    if (stored.empty()) {
      auto waiting = call(*again, "list_recordings_not_in_library", nlohmann::json::object());
      bool offered = false;
      if (waiting && waiting->status == 200)
        for (const auto& r : nlohmann::json::parse(waiting->body))
          offered = offered || r["folder_path"] == folder_text;
      if (!offered) return fail_with("the recording is not offered: " + answer(waiting));
      auto added = call(*again, "add_recording_to_library", {{"folderPath", folder_text}});
      if (!added || added->status != 200) return fail_with("add_recording_to_library: " + answer(added));
    } else if (stored.size() != 1) {
      fail_with(std::to_string(stored.size()) + " meetings for one recording");
    }
    report_.recover_ms = ms_since(restarted_at);
    const auto audio = folder / "audio.mp4";
    report_.recovered = seconds_of(audio);
    const auto system = folder / "audio_system.wav";
    report_.system = seconds_of(system);
    for (const auto& track : {audio, system}) {
      if (!std::filesystem::exists(track)) {
        if (report_.recorded > 5.0) fail_with("no " + track.filename().string());
      } else if (auto problems = decode_problems(track); !problems.empty()) {
        fail_with(track.filename().string() + ": " + problems);
      }
    }
    if (report_.system + 5.0 < report_.recorded)
      fail_with(fmt::format("the system track holds {:.2f} s of {:.2f} s recorded", report_.system, report_.recorded));
    const auto ends = rows(db,
                           "SELECT MAX(t.audio_end_time) FROM transcripts t JOIN meetings m ON m.id = t.meeting_id "
                           "WHERE m.folder_path = ?1",
                           {folder_text});
    report_.last_line = ends.empty() || ends[0].empty() ? 0.0 : std::strtod(ends[0][0].c_str(), nullptr);
    if (report_.last_line > report_.recovered + 1.0)
      fail_with(fmt::format("a transcript line ends at {:.2f} s of {:.2f} s of audio", report_.last_line, report_.recovered));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto extension = entry.path().extension();
      if (extension == ".part" || extension == ".tmp") fail_with("left unfinished: " + entry.path().string());
    }

    // Every checkpoint the log reported (and any the kill came too early to report) is in the
    // audio; what was lost is at most what came in after the last of them.
    // A checkpoint complete on disk but not yet logged is a full one, except the stop's last.
    const bool full_on_disk = !merged && plan.moment != Moment::stopping;
    const double floor = 30.0 * std::max(report_.logged, full_on_disk ? report_.on_disk : 0);
    if (report_.on_disk < report_.logged && !merged)
      fail_with(fmt::format("{} checkpoints logged, {} on disk", report_.logged, report_.on_disk));
    if (report_.recovered + 0.5 < floor)
      fail_with(fmt::format("{:.2f} s recovered, {:.0f} s were in complete checkpoints", report_.recovered, floor));
    if (report_.recovered > report_.recorded + 31.0)
      fail_with(fmt::format("{:.2f} s recovered from {:.2f} s recorded", report_.recovered, report_.recorded));
    again->stop();
  }

  Report report_;
};

std::vector<Plan> plans(std::uint64_t start, int count) {
  std::mt19937_64 random(start);
  std::uniform_real_distribution<double> within_90(0.0, 90.0), encode_delay(0.0, 250.0), stop_delay(0.0, 2500.0);
  std::vector<Plan> out;
  for (int i = 0; i < count; ++i) {
    Plan p;
    p.index = i;
    p.moment = static_cast<Moment>(i % 3);
    p.at_seconds = within_90(random);
    // Checkpoint n is encoded once 30 (n + 1) s are in, so the first three fall within 90 s.
    p.checkpoint = static_cast<int>(random() % 3);
    // A kill during the first checkpoint's encode is always among the points.
    if (i == 1) p.checkpoint = 0;
    p.delay_ms = p.moment == Moment::encoding ? encode_delay(random) : stop_delay(random);
    out.push_back(p);
  }
  return out;
}

TEST(KillAtRandomMoments, a_recording_keeps_its_audio_up_to_the_last_complete_checkpoint) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
  const auto start = random_start("recording kills");
  const int count = static_cast<int>(std::max(1L, env_number("VL_KILL_POINTS", 3)));
  const int parallel = static_cast<int>(std::max(1L, env_number("VL_KILL_PARALLEL", 3)));
  const auto planned = plans(start, count);
  // Speech into the microphone all along, so that every recording has transcript lines to keep.
  TempDir speech;
  auto speaking = meeting::play("mic_feed", meeting::phrases_file(speech, 8 * (count / parallel + 2)));

  std::vector<Report> reports(planned.size());
  std::mutex next_mutex;
  std::size_t next = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < std::min<int>(parallel, count); ++w)
    workers.emplace_back([&] {
      for (;;) {
        std::size_t mine;
        {
          std::lock_guard lock(next_mutex);
          if (next == planned.size()) return;
          mine = next++;
        }
        Point point(planned[mine]);
        reports[mine] = point.run();
      }
    });
  for (auto& w : workers) w.join();

  std::printf("[recording kills] %zu kill points\n", reports.size());
  std::printf("  %-3s %-18s %-8s %-40s %-9s %-6s %-9s %-9s %-9s %-8s %-10s\n", "#", "moment", "plan", "outcome",
              "recorded", "ckpts", "recovered", "system", "last line", "lost", "recover");
  std::vector<double> lost;
  for (const auto& r : reports) {
    const std::string plan = r.plan.moment == Moment::encoding
                                 ? fmt::format("ck {}", r.plan.checkpoint + 1)
                                 : fmt::format("{:.1f}s", r.plan.at_seconds);
    lost.push_back(std::max(0.0, r.recorded - r.recovered));
    std::printf("  %-3d %-18s %-8s %-40s %8.2fs %-6d %8.2fs %8.2fs %8.2fs %7.2fs %8.0fms\n", r.plan.index,
                name_of(r.plan.moment), plan.c_str(), r.outcome.c_str(), r.recorded, r.on_disk, r.recovered, r.system,
                r.last_line, lost.back(), r.recover_ms);
  }
  std::sort(lost.begin(), lost.end());
  // The nearest-rank 95th percentile: with fewer than 20 kills, the largest loss.
  const double p95 = lost[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(lost.size()))) - 1];
  std::printf("[recording kills] seconds lost per kill: median %.2f s, 95th percentile %.2f s, most %.2f s (goal: at most 5 s at p95)\n",
              lost[lost.size() / 2], p95, lost.back());
  std::fflush(stdout);
  EXPECT_LE(p95, 5.0) << "seconds lost per kill at the 95th percentile";
  for (const auto& r : reports)
    for (const auto& f : r.failures) ADD_FAILURE() << "point " << r.plan.index << " (" << name_of(r.plan.moment) << "): " << f;
}

}  // namespace
}  // namespace vl::test::faults
