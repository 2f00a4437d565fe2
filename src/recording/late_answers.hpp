#pragma once
// What a remote transcription service answers after the stop of its recording, written into the
// meeting the recording became: each line into the library and into transcripts.json at its own
// time, each stretch still with the service kept in metadata.json as missing with
// kOutstandingReason until it is settled (so that a crash leaves it named), and a stretch the
// service fails on kept missing with its reason. An open meeting page hears "late-transcript"
// ({"meeting_id", "outstanding"}) after every change.
//
// An answered stretch the library or the folder cannot take (a full disk) is held in memory,
// named with kHeldReason, and written when a retry finds room; the job ends only once nothing
// is held, or when the program's end gives it up.
//
// And the jobs of this kind under way, which the program's end gives up: each stretch left is
// then missing with kClosedReason.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "recording/missing_stretches.hpp"
#include "transcription/late_transcripts.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

class LateAnswers final : public transcription::LateTranscripts {
 public:
  // `on_end` is told once, on the thread that ends the job, when the transcription has ended and
  // the job is bound.
  LateAnswers(shell::App& app, std::function<void(LateAnswers&)> on_end);

  void outstanding(double start, double duration) override;
  void answered(double start, double duration, std::optional<transcription::TranscriptUpdate> line) override;
  void failed(double start, double duration, std::string reason) override;
  void finished() override;

  // The meeting the recording became and its folder (none: it was not stored), named at once so
  // that the meeting's page knows its stretches are being transcribed; then bind() writes what
  // came before, and what comes later is written as it comes. Without a meeting everything is
  // only logged. Call each once, in this order.
  void name_meeting(std::optional<std::string> meeting_id, std::filesystem::path folder);
  void bind();

  std::optional<std::string> meeting_id() const;
  // The stretches still with the service.
  std::size_t outstanding_count() const;
  // Waits until the job has ended (see on_end), at most until `deadline`.
  bool wait_ended(std::chrono::steady_clock::time_point deadline) const;

  // Writes what is held, when there is room now.
  void retry();
  // The program ends: what is held gets one last try, then the job ends with it named as lost.
  void give_up_held();
  // The stretches answered but not written yet, with kHeldReason.
  std::vector<MissingStretch> held_stretches() const;

 private:
  struct Settled {
    double start = 0.0;
    double duration = 0.0;
    std::optional<transcription::TranscriptUpdate> line;
    std::optional<std::string> reason;  // set for a stretch left without transcript
    bool stored = false;                // the line is in the library
    bool filed = false;                 // and in transcripts.json
  };
  void settle(Settled settled);
  // Writes what is left of one settled stretch into the meeting; false when something could not
  // be written (the stretch is to be held). Under write_mutex_.
  bool write(Settled& settled);
  void write_or_hold(Settled settled);
  // metadata.json's transcript stretches: what was there but outstanding and held ones, the
  // stretches still outstanding, those held, and `also`.
  Status write_missing(const std::optional<MissingStretch>& also, const Settled* writing = nullptr);
  void end_if_done(std::unique_lock<std::mutex>& lock);

  shell::App& app_;
  std::function<void(LateAnswers&)> on_end_;
  std::mutex write_mutex_;  // serialises the writes into the meeting
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  bool bound_ = false;
  bool finished_ = false;
  bool ended_ = false;
  std::optional<std::string> meeting_id_;
  std::filesystem::path folder_;
  std::vector<MissingStretch> outstanding_;  // one per stretch, not joined
  std::deque<Settled> before_bind_;
  std::deque<Settled> held_;
  std::string held_why_;      // the last write failure of what is held
  bool named_in_file_ = false;  // metadata.json was written with the outstanding stretches
  bool giving_up_ = false;
  std::size_t lines_ = 0;
  std::map<std::string, std::size_t> failures_;  // reason -> stretches
};

// The late-answer jobs under way. Safe from any thread.
class LateAnswerJobs {
 public:
  // Keeps `job` until it ends; `give_up` ends its remote requests at once. After shutdown() a new
  // job is given up at once.
  void add(std::shared_ptr<LateAnswers> job, std::function<void()> give_up);
  void remove(const LateAnswers& job);
  // Whether a job bound to that meeting still has stretches with its service.
  bool outstanding(std::string_view meeting_id) const;
  // The stretches of that meeting answered but held until there is room.
  std::vector<MissingStretch> held(std::string_view meeting_id) const;
  // Gives every job up and waits for each to end, at most `limit` in all.
  void shutdown(std::chrono::milliseconds limit);

  // `retry_every`: how often held answers are tried again, on a thread of this object's own.
  explicit LateAnswerJobs(std::chrono::milliseconds retry_every = std::chrono::seconds(1));
  ~LateAnswerJobs();
  LateAnswerJobs(const LateAnswerJobs&) = delete;
  LateAnswerJobs& operator=(const LateAnswerJobs&) = delete;

 private:
  struct Job {
    std::shared_ptr<LateAnswers> job;
    std::function<void()> give_up;
  };
  void retry_loop(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Job> jobs_;
  bool closing_ = false;
  std::chrono::milliseconds retry_every_;
  std::jthread retrier_;  // last: stopped and joined before the rest goes
};

}  // namespace vl::audio
