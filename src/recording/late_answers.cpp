#include "recording/late_answers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "database/repositories/transcript.hpp"
#include "database/state.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_saver.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::late_answers";
// Times of one stretch as the worker and the files carry them.
constexpr double kSameTime = 1e-6;

bool same_stretch(const MissingStretch& s, double start, double duration) {
  return std::fabs(s.start_seconds - start) < kSameTime && std::fabs(s.length_seconds - duration) < kSameTime;
}

bool overlaps(const MissingStretch& s, double start, double duration) {
  return s.start_seconds < start + duration && start < s.start_seconds + s.length_seconds;
}

// Whether metadata.json still marks part of the stretch as outstanding: a meeting transcribed
// again meanwhile lacks nothing of the transcript any more, and its lines are the new ones.
bool still_outstanding(const std::filesystem::path& folder, double start, double duration) {
  for (const auto& s : read_missing_stretches(folder))
    if (s.what == kMissingTranscript && s.reason == transcription::kOutstandingReason && overlaps(s, start, duration))
      return true;
  return false;
}

// Puts the segment into the folder's transcripts.json at its time.
Status insert_into_transcript_file(const std::filesystem::path& folder, const TranscriptFileSegment& segment) {
  const auto file = folder / kTranscriptsFileName;
  nlohmann::json document = nlohmann::json::object();
  if (auto text = fs::read_file(file)) {
    document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded()) return fail("transcripts.json is not JSON");
  }
  if (document.is_array()) document = nlohmann::json{{"segments", std::move(document)}, {"version", "1.0"}};
  if (!document.is_object()) return fail("transcripts.json holds no segments");
  auto& list = document["segments"];
  if (!list.is_array()) list = nlohmann::json::array();
  const auto later = std::find_if(list.begin(), list.end(), [&](const nlohmann::json& s) {
    const auto at = s.find("audio_start_time");
    return at != s.end() && at->is_number() && at->get<double>() > segment.audio_start_time;
  });
  list.insert(later, segment.to_file_json());
  document["total_segments"] = list.size();
  document["last_updated"] = utc_now_rfc3339();
  return fs::write_file_atomic(file, json::dump_pretty(document), {.temporary_name = ".transcripts.json.tmp"});
}

std::size_t failed_count(const std::map<std::string, std::size_t>& failures) {
  std::size_t n = 0;
  for (const auto& [reason, count] : failures) n += count;
  return n;
}

std::string reasons_text(const std::map<std::string, std::size_t>& failures) {
  std::string out;
  for (const auto& [reason, count] : failures) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", count, reason);
  return out;
}

}  // namespace

LateAnswers::LateAnswers(shell::App& app, std::function<void(LateAnswers&)> on_end)
    : app_(app), on_end_(std::move(on_end)) {}

void LateAnswers::outstanding(double start, double duration) {
  std::lock_guard lock(mutex_);
  outstanding_.push_back({kMissingTranscript, start, duration, std::string(transcription::kOutstandingReason)});
}

void LateAnswers::answered(double start, double duration, std::optional<transcription::TranscriptUpdate> line) {
  settle({start, duration, std::move(line), std::nullopt});
}

void LateAnswers::failed(double start, double duration, std::string reason) {
  settle({start, duration, std::nullopt, std::move(reason)});
}

void LateAnswers::settle(Settled settled) {
  {
    std::lock_guard lock(mutex_);
    if (settled.reason) ++failures_[*settled.reason];
    if (!bound_) {
      before_bind_.push_back(std::move(settled));
      return;
    }
  }
  std::lock_guard writing(write_mutex_);
  write(settled);
}

void LateAnswers::write(const Settled& settled) {
  std::optional<std::string> meeting;
  {
    std::lock_guard lock(mutex_);
    auto& list = outstanding_;
    if (auto it = std::find_if(list.begin(), list.end(),
                               [&](const MissingStretch& s) { return same_stretch(s, settled.start, settled.duration); });
        it != list.end())
      list.erase(it);
    meeting = meeting_id_;
  }
  if (!meeting) {
    log::warn(kTarget, "The transcription service {} {:.1f}s from {:.1f}s of a recording that is not in the library",
              settled.line ? "answered" : "left", settled.duration, settled.start);
    return;
  }
  if (!still_outstanding(folder_, settled.start, settled.duration)) {
    log::info(kTarget, "Meeting {} was transcribed again meanwhile; the late answer for {:.1f}s is not kept", *meeting,
              settled.start);
    return;
  }
  if (settled.line) {
    const TranscriptFileSegment segment = segment_from_update(*settled.line);
    auto state = app_.try_state<database::AppState>();
    auto added = state ? database::add_meeting_transcript(state->db_manager.pool(), *meeting, meeting_segment(segment))
                       : Result<bool>(fail("No database is open"));
    if (!added || !*added) {
      log::warn(kTarget, "The late line of meeting {} at {:.1f}s was not stored: {}", *meeting, settled.start,
                added ? "the meeting was deleted" : added.error_text());
      return;
    }
    if (auto written = insert_into_transcript_file(folder_, segment); !written)
      log::warn(kTarget, "The late line of meeting {} is in the library but not in transcripts.json: {}", *meeting,
                written.error_text());
    std::lock_guard lock(mutex_);
    ++lines_;
  }
  std::optional<MissingStretch> lacking;
  if (settled.reason) lacking = MissingStretch{kMissingTranscript, settled.start, settled.duration, settled.reason};
  write_missing(lacking);
  log::info(kTarget, "Meeting {}: the transcription service {} {:.1f}s from {:.1f}s{}", *meeting,
            settled.line ? "answered" : settled.reason ? "did not transcribe" : "heard nothing in", settled.duration,
            settled.start, settled.reason ? " (" + *settled.reason + ")" : std::string());
  app_.emit("late-transcript", nlohmann::json{{"meeting_id", *meeting}, {"outstanding", outstanding_count()}});
}

void LateAnswers::write_missing(const std::optional<MissingStretch>& also) {
  std::vector<MissingStretch> list;
  for (auto& s : read_missing_stretches(folder_))
    if (s.what == kMissingTranscript && s.reason != transcription::kOutstandingReason) add_missing_stretch(list, std::move(s));
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : outstanding_) add_missing_stretch(list, s);
  }
  if (also) add_missing_stretch(list, *also);
  if (auto written = write_missing_stretches(folder_, kMissingTranscript, list); !written)
    log::warn(kTarget, "What the transcript of {} lacks was not written: {}", folder_.string(), written.error_text());
}

void LateAnswers::name_meeting(std::optional<std::string> meeting_id, std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  meeting_id_ = std::move(meeting_id);
  folder_ = std::move(folder);
}

void LateAnswers::bind() {
  std::lock_guard writing(write_mutex_);
  std::deque<Settled> early;
  {
    std::lock_guard lock(mutex_);
    bound_ = true;
    early.swap(before_bind_);
  }
  if (meeting_id_) {
    // The stretches noted after the stop's save are named in the file before anything settles.
    write_missing(std::nullopt);
    for (const auto& settled : early) write(settled);
  } else {
    log::warn(kTarget, "The recording is not in the library; what its transcription service answers is not kept");
  }
  std::unique_lock lock(mutex_);
  end_if_done(lock);
}

void LateAnswers::finished() {
  std::lock_guard writing(write_mutex_);
  std::unique_lock lock(mutex_);
  finished_ = true;
  end_if_done(lock);
}

void LateAnswers::end_if_done(std::unique_lock<std::mutex>& lock) {
  if (!bound_ || !finished_ || ended_) return;
  ended_ = true;
  const auto meeting = meeting_id_;
  const std::size_t lines = lines_;
  const auto failures = failures_;
  // What neither answered nor failed (a task that ended early) stays named as outstanding, which
  // the meeting page reads as cut off.
  const std::size_t left = outstanding_.size();
  lock.unlock();
  const std::string who = meeting ? "meeting " + *meeting : std::string("a recording not in the library");
  if (failures.empty() && left == 0)
    log::info(kTarget, "✅ The late transcription of {} ended: the service answered every stretch left at the stop, {} "
                       "lines added",
              who, lines);
  else
    log::warn(kTarget, "⚠️ The late transcription of {} ended with {} lines added and {} stretches without transcript ({})",
              who, lines, failed_count(failures) + left,
              reasons_text(failures) + (left ? fmt::format("{}{} unsettled", failures.empty() ? "" : ", ", left) : ""));
  if (meeting) app_.emit("late-transcript", nlohmann::json{{"meeting_id", *meeting}, {"outstanding", 0}});
  if (on_end_) on_end_(*this);
  lock.lock();
  ended_cv_.notify_all();
}

std::optional<std::string> LateAnswers::meeting_id() const {
  std::lock_guard lock(mutex_);
  return meeting_id_;
}

std::size_t LateAnswers::outstanding_count() const {
  std::lock_guard lock(mutex_);
  return outstanding_.size();
}

bool LateAnswers::wait_ended(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_until(lock, deadline, [this] { return ended_; });
}

void LateAnswerJobs::add(std::shared_ptr<LateAnswers> job, std::function<void()> give_up) {
  bool closing;
  {
    std::lock_guard lock(mutex_);
    closing = closing_;
    jobs_.push_back({std::move(job), give_up});
  }
  if (closing && give_up) give_up();
}

void LateAnswerJobs::remove(const LateAnswers& job) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [&](const Job& j) { return j.job.get() == &job; });
}

bool LateAnswerJobs::outstanding(std::string_view meeting_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.job->meeting_id() == meeting_id; });
}

void LateAnswerJobs::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    jobs = jobs_;
  }
  if (jobs.empty()) return;
  log::info(kTarget, "The program is closing; {} late transcriptions are given up", jobs.size());
  for (const auto& j : jobs)
    if (j.give_up) j.give_up();
  for (const auto& j : jobs)
    if (!j.job->wait_ended(deadline))
      log::warn(kTarget, "A late transcription did not end within {} ms of the program's end", limit.count());
}

}  // namespace vl::audio
