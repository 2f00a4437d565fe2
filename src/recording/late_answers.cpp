/*
 * Takes the answers a transcription service gives after its recording stopped and writes them into
 * the stored meeting. An answer or failure passes through settle(), which queues it until bind()
 * and afterwards hands it to write_or_hold(). write() then goes through the library,
 * transcripts.json and metadata.json in turn, and what fails there waits in held_ for retry(). Two
 * locks divide the work: write_mutex_ covers whole writes into the meeting and is taken first,
 * while mutex_ covers the fields briefly. end_if_done() closes a job that is bound, finished and
 * holds nothing, and LateAnswerJobs keeps the running jobs, retries them and ends them at
 * shutdown.
 */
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

// Times are compared with a tolerance because they are floating point: starts of 12.5 and
// 12.5000004 with equal lengths are the same stretch.
bool same_stretch(const MissingStretch& s, double start, double duration) {
  return std::fabs(s.start_seconds - start) < kSameTime && std::fabs(s.length_seconds - duration) < kSameTime;
}

// Stretches that merely touch do not overlap: 10 to 15 s and 15 to 20 s fail the second test,
// since 15 < 15 is false.
bool overlaps(const MissingStretch& s, double start, double duration) {
  return s.start_seconds < start + duration && start < s.start_seconds + s.length_seconds;
}

// Whether metadata.json still marks part of the stretch as outstanding (or its answer as held): a
// meeting transcribed again meanwhile lacks nothing of the transcript any more, and its lines are
// the new ones.
bool still_outstanding(const std::filesystem::path& folder, double start, double duration) {
  // Overlap is enough here, so an entry of the file whose bounds differ from the settled stretch
  // still counts.
  for (const auto& s : read_missing_stretches(folder))
    if (s.what == kMissingTranscript &&
        (s.reason == transcription::kOutstandingReason || s.reason == transcription::kHeldReason) &&
        overlaps(s, start, duration))
      return true;
  return false;
}

// Puts the segment into the folder's transcripts.json at its time.
Status insert_into_transcript_file(const std::filesystem::path& folder, const TranscriptFileSegment& segment) {
  const auto file = folder / kTranscriptsFileName;
  nlohmann::json document = nlohmann::json::object();
  if (auto text = fs::read_file(file)) {
    // Parsing without exceptions gives a discarded value for broken text. Returning then leaves
    // the file as it is, and the caller holds the line for a later try.
    document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded()) return fail("transcripts.json is not JSON");
  }
  // A bare array is taken as the segment list itself and wrapped, so that the totals below have an
  // object to go into.
  if (document.is_array()) document = nlohmann::json{{"segments", std::move(document)}, {"version", "1.0"}};
  if (!document.is_object()) return fail("transcripts.json holds no segments");
  // Indexing creates a null entry when the key is absent, which the next line turns into an empty
  // list.
  auto& list = document["segments"];
  if (!list.is_array()) list = nlohmann::json::array();
  // Finds the first segment that starts strictly later, so a line with an equal time goes behind
  // those already there. With starts 0, 5 and 9, a new line at 5 lands before 9. Entries without a
  // numeric time are passed over, and with no later one the line is appended.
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

// Joins the counts in the map's key order: {"busy": 2, "timeout": 1} gives "2 busy, 1 timeout".
std::string reasons_text(const std::map<std::string, std::size_t>& failures) {
  std::string out;
  for (const auto& [reason, count] : failures) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", count, reason);
  return out;
}

}  // namespace

LateAnswers::LateAnswers(shell::App& app, std::function<void(LateAnswers&)> on_end)
    : app_(app), on_end_(std::move(on_end)) {}

// The entry stays in outstanding_ until write() takes it out, so an answer queued before bind()
// still counts as outstanding.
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

// The test of bound_ and the push share one lock with the swap in bind(), so an answer is either
// in the queue bind() drains or written here, not lost between them. mutex_ is released before
// write_mutex_ is taken, because the other methods lock in the opposite order and would deadlock
// against this one.
void LateAnswers::settle(Settled settled) {
  {
    std::lock_guard lock(mutex_);
    // Counted here and not in write(), which runs again for the same stretch on each retry.
    if (settled.reason) ++failures_[*settled.reason];
    if (!bound_) {
      before_bind_.push_back(std::move(settled));
      return;
    }
  }
  std::lock_guard writing(write_mutex_);
  write_or_hold(std::move(settled));
}

void LateAnswers::write_or_hold(Settled settled) {
  if (write(settled)) return;
  // Copied for the log, since the stretch is moved into held_ below.
  const double start = settled.start, duration = settled.duration;
  std::string why;
  std::size_t held = 0;
  std::optional<std::string> meeting;
  {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(settled));
    why = held_why_;
    held = held_.size();
    meeting = meeting_id_;
  }
  log::warn(kTarget, "The answer for {:.1f}s from {:.1f}s is held until it can be written ({} held): {}", duration, start,
            held, why);
  // write() has already taken the stretch off outstanding_, so the page needs the new count even
  // though the text is not there yet.
  if (meeting) app_.emit("late-transcript", nlohmann::json{{"meeting_id", *meeting}, {"outstanding", outstanding_count()}});
}

// Returns true when the stretch needs no more work, which includes the cases where its answer is
// dropped. The stored and filed flags stay with the stretch, so a retry resumes at the step that
// failed: if transcripts.json was full, the library does not get the line twice. Steps run from
// the library to transcripts.json to metadata.json, so the stretch stops being named as missing
// only after its line is in both.
bool LateAnswers::write(Settled& settled) {
  std::optional<std::string> meeting;
  bool named = false;
  {
    std::lock_guard lock(mutex_);
    auto& list = outstanding_;
    // On a retry the entry is normally gone already, and finding none is fine.
    if (auto it = std::find_if(list.begin(), list.end(),
                               [&](const MissingStretch& s) { return same_stretch(s, settled.start, settled.duration); });
        it != list.end())
      list.erase(it);
    meeting = meeting_id_;
    named = named_in_file_;
  }
  const auto hold = [&](const std::string& why) {
    std::lock_guard lock(mutex_);
    held_why_ = why;
    return false;
  };
  if (!meeting) {
    log::warn(kTarget, "The transcription service {} {:.1f}s from {:.1f}s of a recording that is not in the library",
              settled.line ? "answered" : "left", settled.duration, settled.start);
    return true;
  }
  // Only a file that named the stretch as outstanding can say it was transcribed again since.
  if (!settled.stored && named && !still_outstanding(folder_, settled.start, settled.duration)) {
    log::info(kTarget, "Meeting {} was transcribed again meanwhile; the late answer for {:.1f}s is not kept", *meeting,
              settled.start);
    return true;
  }
  if (settled.line && !settled.stored) {
    const TranscriptFileSegment segment = segment_from_update(*settled.line);
    auto state = app_.try_state<database::AppState>();
    auto added = state ? database::add_meeting_transcript(state->db_manager.pool(), *meeting, meeting_segment(segment))
                       : Result<bool>(fail("No database is open"));
    if (!added) return hold("the library could not take the line: " + added.error_text());
    // An error means try again later, while a plain false means there is no meeting left to take
    // the line, so holding it would be pointless.
    if (!*added) {
      log::warn(kTarget, "The late line of meeting {} at {:.1f}s was not stored: the meeting was deleted", *meeting,
                settled.start);
      return true;
    }
    settled.stored = true;
    // The guard ends with this block; the steps below take mutex_ again themselves.
    std::lock_guard lock(mutex_);
    ++lines_;
  }
  if (settled.line && !settled.filed) {
    if (auto written = insert_into_transcript_file(folder_, segment_from_update(*settled.line)); !written)
      return hold("transcripts.json could not take the line: " + written.error_text());
    settled.filed = true;
  }
  std::optional<MissingStretch> lacking;
  // Only a failed stretch is added back with its reason. An answered one, with or without a line,
  // simply drops out of the list.
  if (settled.reason) lacking = MissingStretch{kMissingTranscript, settled.start, settled.duration, settled.reason};
  // The stretch may itself sit in held_ during a retry. Passing its address keeps it from being
  // named as held in the very write that settles it.
  if (auto written = write_missing(lacking, &settled); !written)
    return hold("metadata.json could not take what the transcript lacks: " + written.error_text());
  log::info(kTarget, "Meeting {}: the transcription service {} {:.1f}s from {:.1f}s{}", *meeting,
            settled.line ? "answered" : settled.reason ? "did not transcribe" : "heard nothing in", settled.duration,
            settled.start, settled.reason ? " (" + *settled.reason + ")" : std::string());
  app_.emit("late-transcript", nlohmann::json{{"meeting_id", *meeting}, {"outstanding", outstanding_count()}});
  return true;
}

// Rebuilds the transcript entries from two sources: the file supplies those with other reasons,
// and memory supplies what is outstanding or held now. Outstanding and held entries of the file
// are dropped first, otherwise settled stretches would come back. Must run under write_mutex_, as
// it reads the file, changes the list and writes it back.
Status LateAnswers::write_missing(const std::optional<MissingStretch>& also, const Settled* writing) {
  std::vector<MissingStretch> list;
  for (auto& s : read_missing_stretches(folder_))
    if (s.what == kMissingTranscript && s.reason != transcription::kOutstandingReason &&
        s.reason != transcription::kHeldReason)
      add_missing_stretch(list, std::move(s));
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : outstanding_) add_missing_stretch(list, s);
    for (const auto& h : held_)
      if (&h != writing)
        add_missing_stretch(list, {kMissingTranscript, h.start, h.duration, std::string(transcription::kHeldReason)});
  }
  if (also) add_missing_stretch(list, *also);
  auto written = write_missing_stretches(folder_, kMissingTranscript, list);
  if (!written) {
    log::warn(kTarget, "What the transcript of {} lacks was not written: {}", folder_.string(), written.error_text());
    return written;
  }
  // Set only after a successful write. Until then write() cannot take a missing entry as a sign
  // that the meeting was transcribed again.
  std::lock_guard lock(mutex_);
  named_in_file_ = true;
  return ok();
}

// Goes through held_ once. A stretch that fails again is stepped over, and the others still get
// their turn. Before bind() it does nothing.
void LateAnswers::retry() {
  std::lock_guard writing(write_mutex_);
  std::size_t was = 0;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty() || !bound_) return;
    was = held_.size();
  }
  // Each stays held, and named so, until it is written; held_ changes only under write_mutex_.
  for (std::size_t i = 0; i < held_.size();) {
    if (!write(held_[i])) {
      ++i;
      continue;
    }
    // The index is not advanced, because the next stretch moves into this place.
    std::lock_guard lock(mutex_);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  std::unique_lock lock(mutex_);
  const std::size_t left = held_.size();
  // With 3 held before and 1 left, the log reports 2 written. The lock is released meanwhile
  // because write_missing() takes mutex_ itself.
  if (left < was) {
    lock.unlock();
    log::info(kTarget, "{} held answers are written now, {} still held", was - left, left);
    // metadata.json no longer names what was written.
    if (left == 0) (void)write_missing(std::nullopt);
    lock.lock();
  }
  // Writing the last held stretch may be what a finished job was waiting for.
  end_if_done(lock);
}

// giving_up_ is set before the last try, so that end_if_done() may end the job with stretches
// still held. retry() returns early when nothing is held, hence the second check here; if the job
// has already ended, it does nothing. write_mutex_ is taken only after retry(), which locks it
// too.
void LateAnswers::give_up_held() {
  {
    std::lock_guard lock(mutex_);
    giving_up_ = true;
  }
  retry();
  std::lock_guard writing(write_mutex_);
  std::unique_lock lock(mutex_);
  end_if_done(lock);
}

std::vector<MissingStretch> LateAnswers::held_stretches() const {
  std::lock_guard lock(mutex_);
  std::vector<MissingStretch> out;
  for (const auto& h : held_)
    add_missing_stretch(out, {kMissingTranscript, h.start, h.duration, std::string(transcription::kHeldReason)});
  return out;
}

// write() and write_missing() read folder_ without mutex_, so it must not change once bind() has
// been called.
void LateAnswers::name_meeting(std::optional<std::string> meeting_id, std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  meeting_id_ = std::move(meeting_id);
  folder_ = std::move(folder);
}

// write_mutex_ is held throughout, so answers arriving from now on wait until the early ones are
// written in their order.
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
    (void)write_missing(std::nullopt);
    for (auto& settled : early) write_or_hold(std::move(settled));
  } else {
    log::warn(kTarget, "The recording is not in the library; what its transcription service answers is not kept");
  }
  // finished() may have come before bind(); the job then ends here.
  std::unique_lock lock(mutex_);
  end_if_done(lock);
}

// Waiting for write_mutex_ lets a write in progress complete, or put its stretch into held_,
// before the end is judged.
void LateAnswers::finished() {
  std::lock_guard writing(write_mutex_);
  std::unique_lock lock(mutex_);
  finished_ = true;
  end_if_done(lock);
}

// Expects mutex_ locked through `lock` and write_mutex_ held by the caller. mutex_ is released for
// the file, the event and on_end_, then locked again before returning. on_end_ may therefore ask
// for meeting_id(), but must not call methods that take write_mutex_, such as retry() or bind().
void LateAnswers::end_if_done(std::unique_lock<std::mutex>& lock) {
  if (!bound_ || !finished_ || ended_) return;
  // Held answers keep the job until they are written, or until the program's end.
  if (!held_.empty() && !giving_up_) return;
  // Set before the lock is released, so the end is carried out once.
  ended_ = true;
  const auto meeting = meeting_id_;
  const std::size_t lines = lines_;
  const auto failures = failures_;
  // What neither answered nor failed (a task that ended early) stays named as outstanding, which
  // the meeting page reads as cut off.
  const std::size_t left = outstanding_.size();
  std::vector<MissingStretch> unkept;
  for (const auto& h : held_)
    add_missing_stretch(unkept, {kMissingTranscript, h.start, h.duration, std::string(transcription::kUnkeptReason)});
  const std::string why = held_why_;
  held_.clear();
  lock.unlock();
  const std::string who = meeting ? "meeting " + *meeting : std::string("a recording not in the library");
  if (!unkept.empty()) {
    log::error(kTarget, "❌ {} answered stretches of {} could not be written before the program ended: {}", unkept.size(),
               who, why);
    // Named in the file when it can take that much.
    if (meeting) {
      std::vector<MissingStretch> list;
      for (auto& s : read_missing_stretches(folder_))
        if (s.what == kMissingTranscript && s.reason != transcription::kHeldReason) add_missing_stretch(list, std::move(s));
      for (auto& s : unkept) {
        // The file may still name the same stretch as outstanding; the unkept entry replaces it,
        // so it is not listed under both reasons.
        std::erase_if(list, [&](const MissingStretch& m) {
          return m.reason == transcription::kOutstandingReason && same_stretch(m, s.start_seconds, s.length_seconds);
        });
        add_missing_stretch(list, s);
      }
      if (auto written = write_missing_stretches(folder_, kMissingTranscript, list); !written)
        log::warn(kTarget, "The unwritten answers of {} are not named in metadata.json either: {}", who, written.error_text());
    }
  }
  if (failures.empty() && left == 0 && unkept.empty())
    log::info(kTarget, "✅ The late transcription of {} ended: the service answered every stretch left at the stop, {} "
                       "lines added",
              who, lines);
  else
    log::warn(kTarget, "⚠️ The late transcription of {} ended with {} lines added and {} stretches without transcript ({})",
              who, lines, failed_count(failures) + left + unkept.size(),
              reasons_text(failures) + (left ? fmt::format("{}{} unsettled", failures.empty() ? "" : ", ", left) : "") +
                  (unkept.empty() ? "" : fmt::format("{}{} answered but not written", failures.empty() && !left ? "" : ", ",
                                                     unkept.size())));
  // Sends 0 even when stretches were left unsettled, since this job will bring nothing more for
  // them.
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

// Returns at once if the job has ended already; at the deadline the result is whatever ended_ says
// then.
bool LateAnswers::wait_ended(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_until(lock, deadline, [this] { return ended_; });
}

LateAnswerJobs::LateAnswerJobs(std::chrono::milliseconds retry_every)
    : retry_every_(retry_every), retrier_([this](std::stop_token stop) { retry_loop(stop); }) {}

LateAnswerJobs::~LateAnswerJobs() {
  retrier_.request_stop();
  wake_.notify_all();
}

// The predicate is constantly false, so each wait lasts the full interval unless a stop is
// requested.
void LateAnswerJobs::retry_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, retry_every_, [] { return false; });
    if (stop.stop_requested()) return;
    // Works on a copy with the lock released: a retry writes files and may end its job, whose
    // on_end_ can then call remove(). The copied pointers keep such a job alive until the round is
    // over.
    std::vector<Job> jobs = jobs_;
    lock.unlock();
    for (const auto& j : jobs) j.job->retry();
    lock.lock();
  }
}

std::vector<MissingStretch> LateAnswerJobs::held(std::string_view meeting_id) const {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs = jobs_;
  }
  std::vector<MissingStretch> out;
  // A job without a meeting has an empty id, which equals no text, so it is not matched.
  for (const auto& j : jobs)
    if (j.job->meeting_id() == meeting_id)
      for (auto& s : j.job->held_stretches()) add_missing_stretch(out, std::move(s));
  return out;
}

// closing_ is read under the same lock that adds the job. Either shutdown() finds the job in its
// copy, or the job sees closing_ here and is given up at once. The call is made unlocked, as it
// may lead back to remove().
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

// A job counts from add() until remove(), whatever its outstanding_count() is. The job's own
// mutex_ is taken inside this one, so a job must not call in here while holding its own.
bool LateAnswerJobs::outstanding(std::string_view meeting_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.job->meeting_id() == meeting_id; });
}

void LateAnswerJobs::shutdown(std::chrono::milliseconds limit) {
  // One deadline serves all jobs: with a limit of 3000 ms, a first wait of 2000 ms leaves 1000 ms
  // for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    jobs = jobs_;
  }
  if (jobs.empty()) return;
  log::info(kTarget, "The program is closing; {} late transcriptions are given up", jobs.size());
  // Every job is given up before any is waited for, so that they wind down side by side.
  for (const auto& j : jobs)
    if (j.give_up) j.give_up();
  for (const auto& j : jobs) j.job->give_up_held();
  for (const auto& j : jobs)
    if (!j.job->wait_ended(deadline))
      log::warn(kTarget, "A late transcription did not end within {} ms of the program's end", limit.count());
}

}  // namespace vl::audio
