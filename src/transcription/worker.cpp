/*
 * Turns the audio segments of a recording into transcript updates on one worker thread. The task
 * counts each segment, notes it as pending and passes it on; the worker transcribes it and settles
 * it, either into the recording's transcript channel or, after a hand-over, with the late sink.
 * The sink lock guards the pending list and the choice between the two, so a segment cannot be
 * missed or reported twice when the recording stops in the middle of a request. Atomic counters
 * tell the worker when it may end and let the task report losses after joining it.
 */
#include "transcription/worker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "transcription/segment.hpp"
#include "transcription/transcription_service.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::transcription {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTarget = "app_lib::audio::transcription::worker";
// Feeds the log messages; the task below starts exactly one thread. Updates keep the order of the
// segments because that thread handles them one after another.
constexpr std::size_t kWorkerCount = 1;
// With 100 ms between the checks, a count that stays short is reported after about one second.
constexpr int kLossChecks = 10;

// "HH:MM:SS" of the wall clock in UTC.
std::string utc_time_of_day() {
  const auto since_epoch = rt::default_clock().system_now().time_since_epoch();
  // A clock set before the epoch would give negative fields, so it counts as 0. For example, 3661
  // seconds give "01:01:01".
  const auto s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  return fmt::format("{:02}:{:02}:{:02}", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t queued) {
  if (queued == 0) return 100;
  const double p = static_cast<double>(completed) / static_cast<double>(queued) * 100.0;
  // Clamped first, as converting a double outside the target's range is undefined. Fractions are
  // cut off: 3 of 8 is 37.5 and gives 37.
  return static_cast<std::uint32_t>(std::clamp(p, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::string confidence_text(const std::optional<float>& confidence) {
  return confidence ? fmt::format("{:.2f}", *confidence) : std::string("N/A");
}

// Words get their end from the next word's start, and the last one from the segment's end; an
// end never falls before its start.
std::vector<WordTiming> word_timings(const std::vector<SegmentWord>& words, double start, double end) {
  std::vector<WordTiming> out;
  out.reserve(words.size());
  // All starts are stored first, so that the second pass can look at the next word. With a segment
  // from 10.0 to 11.0 and words at 0.0 and 0.4, the words get 10.0 to 10.4 and 10.4 to 11.0.
  for (const auto& word : words) out.push_back({word.text, start + word.start, 0.0});
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double next = i + 1 < out.size() ? out[i + 1].s : end;
    out[i].e = std::max(out[i].s, next);
  }
  return out;
}

void report_progress(shell::App& app, std::size_t worker_id, WorkerShared& shared, bool flagged, bool to_interface) {
  // This call is what counts a segment as completed, so it must run once per segment. Failed
  // segments pass through here too, which makes chunks_failed a part of chunks_completed and not
  // an addition to it.
  const std::uint64_t completed = shared.chunks_completed.fetch_add(1) + 1;
  const std::uint64_t queued = shared.chunks_queued.load();
  if (completed % 5 == 0 || flagged)
    log::info(kTarget, "Worker {}: Progress {}/{} chunks ({:.1f}%)", worker_id, completed, queued,
              static_cast<double>(completed) / static_cast<double>(std::max<std::uint64_t>(queued, 1)) * 100.0);
  // Comes after the counting, since the counters must move even when the interface is no longer
  // told.
  if (!to_interface) return;
  app.emit("transcription-progress",
           json{{"chunks_completed", completed},
                {"chunks_queued", queued},
                {"message", fmt::format("Worker {} processing... ({}/{})", worker_id, completed, queued)},
                {"progress_percentage", progress_percentage(completed, queued)},
                {"worker_id", worker_id}});
}

TranscriptUpdate make_update(TranscriptionService& service, const SegmentTranscript& result, double start,
                             double duration, const std::optional<std::string>& speaker) {
  TranscriptUpdate update;
  update.text = result.text;
  update.timestamp = utc_time_of_day();
  update.source = "Audio";
  // Drawn only for segments with text; blank and lost ones take no number.
  update.sequence_id = service.sequence_counter.fetch_add(1);
  update.chunk_start_time = start;
  update.is_partial = result.partial;
  update.confidence = result.confidence.value_or(0.85f);
  update.audio_start_time = start;
  update.audio_end_time = start + duration;
  update.duration = duration;
  update.speaker = speaker;
  update.words = word_timings(result.words, start, update.audio_end_time);
  return update;
}

// The stretch without transcript, as the recording's saver hears of it; `reason` when known.
TranscriptUpdate lost_update(double start, double duration, std::string reason) {
  TranscriptUpdate lost;
  // The source is what sets this update apart from one with a transcript, whose source is "Audio";
  // words and sequence id keep their defaults.
  lost.source = kLostTranscriptSource;
  lost.text = std::move(reason);
  lost.audio_start_time = start;
  lost.audio_end_time = start + duration;
  lost.duration = duration;
  return lost;
}

// Settles one segment: `into_recording` runs (under the sink lock) while the recording still
// takes its transcript; after the hand-over the late sink is answered instead, to be told
// outside the lock.
template <typename Fn>
std::shared_ptr<LateTranscripts> settle(WorkerShared& shared, std::uint64_t chunk_id, Fn&& into_recording) {
  // Removing the entry, choosing the receiver and sending happen under one lock. A hand-over
  // therefore finds the segment either still pending or already in the recording, never in
  // between.
  std::lock_guard lock(shared.sink_mutex);
  auto& pending = shared.pending;
  if (auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.chunk_id == chunk_id; });
      it != pending.end())
    pending.erase(it);
  if (!shared.late) into_recording();
  // Null means the recording took the segment. Otherwise the caller must tell the returned sink
  // itself, after this lock is gone.
  return shared.late;
}

bool handed_over(WorkerShared& shared) {
  // The answer may be outdated at once if it is false, so it only steers events and reasons;
  // settle makes the binding choice. Once true it stays true, as `late` is set once and not reset.
  std::lock_guard lock(shared.sink_mutex);
  return shared.late != nullptr;
}

// The stretch stays without transcript for `reason`.
void settle_lost(WorkerShared& shared, std::uint64_t chunk_id, double start, double duration, std::string reason) {
  // The lambda has run and copied `reason` by the time settle returns, so the move on the next
  // line takes nothing from it.
  auto late = settle(shared, chunk_id, [&] { (void)shared.transcripts->send(lost_update(start, duration, reason)); });
  if (late) late->failed(start, duration, std::move(reason));
}

// A segment the engine heard nothing in.
void settle_blank(WorkerShared& shared, std::uint64_t chunk_id, double start, double duration) {
  // The recording needs no entry for silence, but a late sink has been told that this stretch is
  // outstanding and must hear that it is answered.
  if (auto late = settle(shared, chunk_id, [] {})) late->answered(start, duration, std::nullopt);
}

void settle_line(TranscriptionService& service, shell::App& app, WorkerShared& shared, std::size_t worker_id,
                 std::uint64_t chunk_id, TranscriptUpdate update) {
  const nlohmann::ordered_json payload = update.to_json();
  const std::uint64_t sequence_id = update.sequence_id;
  const double start = update.audio_start_time, duration = update.duration;
  bool refused = false;
  // The channel gets a copy, because `update` must still be whole if the late sink turns out to be
  // the receiver.
  auto late = settle(shared, chunk_id, [&] { refused = !shared.transcripts->send(TranscriptUpdate(update)); });
  if (late) {
    // A late line goes to its sink only; returning here keeps it out of the events of whatever the
    // interface shows by then.
    late->answered(start, duration, std::move(update));
    return;
  }
  // The exchange reads and sets the flag in one step, so the event goes out once until the flag is
  // cleared again.
  if (!service.speech_detected_emitted.exchange(true)) {
    app.emit("speech-detected", json{{"message", "Speech activity detected"}});
    log::info(kTarget, "🎤 ✅ First speech detected - successfully emitted speech-detected event");
  }
  if (refused)
    log::warn(kTarget, "Worker {}: segment {} came after the recording's transcript was closed; only the interface has it",
              worker_id, sequence_id);
  app.emit_ordered("transcript-update", payload);
}

}  // namespace

// Takes segments until the input is finished and completed plus lost covers everything queued. The
// branches for a segment follow one rule: settle it once and count it as completed or as lost,
// with a failure also counted in chunks_failed. A branch that skipped the counting would keep the
// loop waiting at the end.
void run_transcription_worker(std::size_t worker_id, TranscriptionEngine engine, TranscriptionService& service,
                              shell::App& app, std::shared_ptr<WorkerShared> shared) {
  log::info(kTarget, "👷 Worker {} started", worker_id);
  if (engine.is_model_loaded())
    log::info(kTarget, "✅ Worker {} pre-validation: {} model '{}' is loaded and ready", worker_id,
              engine.display_name(), engine.current_model().value_or("unknown"));
  else
    log::warn(kTarget, "⚠️ Worker {} pre-validation: {} model not loaded - chunks may be skipped", worker_id,
              engine.display_name());

  // Whether the service let its last request stall.
  bool service_silent = false;
  for (;;) {
    std::optional<audio::PipelineAudioChunk> segment;
    {
      // Held only while taking a segment, not while transcribing it.
      std::lock_guard lock(shared->receive_mutex);
      segment = shared->channel->receive();
    }
    if (!segment) {
      if (!shared->input_finished.load()) {
        // Nothing to take yet, but more may come; the short sleep keeps the loop from spinning.
        rt::default_clock().sleep_for(1ms);
        continue;
      }
      const std::uint64_t queued = shared->chunks_queued.load();
      // Lost segments count as done here. With 10 queued, 8 completed and 2 lost the worker ends;
      // without the second counter it would wait forever for the 2.
      const std::uint64_t done = shared->chunks_completed.load() + shared->chunks_lost.load();
      if (done < queued) {
        log::warn(kTarget, "👷 Worker {} detected potential chunk loss: {}/{} completed, waiting...", worker_id, done,
                  queued);
        rt::default_clock().sleep_for(5ms);
        continue;
      }
      log::info(kTarget, "👷 Worker {} finishing - all {}/{} chunks processed", worker_id, done, queued);
      log::info(kTarget, "👷 Worker {} completed", worker_id);
      return;
    }

    const std::uint64_t id = segment->chunk_id;
    const bool flagged = id % 10 == 0;
    if (flagged)
      log::info(kTarget, "👷 Worker {} processing chunk {} with {} samples", worker_id, id, segment->data.size());
    // A segment the engine cannot take is lost to the transcript (the recording keeps its audio):
    // it is counted as lost, never as done, so the end of the recording reports it.
    const double start = segment->timestamp;
    // Seconds of audio from the sample count: 32000 samples at 16000 per second are 2.0.
    const double duration = static_cast<double>(segment->data.size()) / static_cast<double>(segment->sample_rate);
    // Asked again for each segment, as the model can be unloaded while the recording runs.
    if (!engine.is_model_loaded()) {
      log::warn(kTarget, "⚠️ Worker {}: Model unloaded, chunk {} not transcribed", worker_id, id);
      shared->chunks_lost.fetch_add(1);
      settle_lost(*shared, id, start, duration, kModelNotLoadedReason);
      continue;
    }

    // At the program's end what is left for the service is lost without asking; after the stop,
    // a service that let a request stall gets no more requests.
    const bool remote = engine.kind() == TranscriptionEngine::Kind::Provider;
    // The state before the request. The hand-over can happen while the request runs, so the code
    // after it asks again.
    const bool late = handed_over(*shared);
    if (remote && shared->give_up_service.is_cancelled()) {
      shared->chunks_lost.fetch_add(1);
      // The reason depends on who receives it: the late sink after a hand-over, the recording's
      // own transcript before it.
      settle_lost(*shared, id, start, duration, late ? kClosedReason : kNoAnswerReason);
      continue;
    }
    // Before a hand-over a stalled service is still asked for each new segment; only afterwards
    // does one stall end the asking. These segments count as failed and completed, not as lost.
    if (remote && late && service_silent) {
      shared->chunks_failed.fetch_add(1);
      settle_lost(*shared, id, start, duration, kStalledReason);
      report_progress(app, worker_id, *shared, flagged, false);
      continue;
    }

    // Copied now, because the segment is moved into the call below.
    const std::optional<std::string> speaker = segment->speaker;
    // Only a remote service is tied to the give-up token; a local engine gets a fresh one, so
    // giving up the service does not cancel it.
    auto outcome = transcribe_segment(std::move(*segment), engine, service, app,
                                      remote ? shared->give_up_service : rt::CancelToken(), !late);

    // Must come before the general error handling: a request that was given up is a loss, not a
    // failure of the service, and raises no warning in the interface.
    if (!outcome && remote && shared->give_up_service.is_cancelled()) {
      log::warn(kTarget, "Worker {}: the transcription service had not answered chunk {} when it was given up",
                worker_id, id);
      shared->chunks_lost.fetch_add(1);
      settle_lost(*shared, id, start, duration, handed_over(*shared) ? kClosedReason : kNoAnswerReason);
      continue;
    }
    if (!outcome) {
      const std::string& text = outcome.error_text();
      const std::string reason = TranscriptionError::missing_reason(outcome.error()).value_or(kEngineFailedReason);
      // An error without a known kind is treated as EngineFailed. The `continue` statements inside
      // the switch go on with the next segment of the outer loop.
      switch (TranscriptionError::kind_of(outcome.error()).value_or(TranscriptionError::Kind::EngineFailed)) {
        case TranscriptionError::Kind::ModelNotLoaded:
          log::warn(kTarget, "Worker {}: Model unloaded during transcription", worker_id);
          shared->chunks_lost.fetch_add(1);
          settle_lost(*shared, id, start, duration, reason);
          continue;
        case TranscriptionError::Kind::AudioTooShort:
          log::info(kTarget, "Worker {}: {}", worker_id, text);
          // Too little audio is a finished segment without text, not a loss. It is counted
          // directly, so no progress event goes out for it.
          shared->chunks_completed.fetch_add(1);
          settle_blank(*shared, id, start, duration);
          continue;
        case TranscriptionError::Kind::EngineFailed:
        case TranscriptionError::Kind::UnsupportedLanguage: {
          log::warn(kTarget, "Worker {}: Transcription failed: {}", worker_id, text);
          // A service that has not answered in the whole of a generous limit is hung.
          service_silent = TranscriptionError::fault_of(outcome.error()) == TranscriptionError::Fault::Stalled ||
                           TranscriptionError::fault_of(outcome.error()) == TranscriptionError::Fault::TimedOut;
          shared->chunks_failed.fetch_add(1);
          // Read once, so that the warning and the progress event agree even if the hand-over
          // happens between them.
          const bool to_interface = !handed_over(*shared);
          if (to_interface) app.emit("transcription-warning", json(text));
          settle_lost(*shared, id, start, duration, reason);
          report_progress(app, worker_id, *shared, flagged, to_interface);
          continue;
        }
      }
    }

    // Any answer, even a blank one, shows that the service responds again.
    service_silent = false;
    const SegmentTranscript& result = *outcome;
    log::info(kTarget, "🔍 Worker {} transcription result: text='{}', confidence={}, partial={}", worker_id,
              result.text, confidence_text(result.confidence), result.partial);
    if (text::trim(result.text).empty()) {
      settle_blank(*shared, id, start, duration);
    } else {
      log::info(kTarget, "✅ Worker {} transcribed: {} (confidence: {}, partial: {})", worker_id, result.text,
                confidence_text(result.confidence), result.partial);
      settle_line(service, app, *shared, worker_id, id, make_update(service, result, start, duration, speaker));
    }
    // Asked after settling, so a hand-over during the request already keeps this progress event
    // from the interface.
    report_progress(app, worker_id, *shared, flagged, !handed_over(*shared));
  }
}

// Redirects everything still unsettled to `late`. Returns false and changes nothing when the task
// has ended, no worker is attached, the engine is local, `late` is null or a hand-over was already
// made. It takes mutex_ before sink_mutex, the same order as in end(); the reverse order elsewhere
// could deadlock.
bool TranscriptionControl::hand_over(std::shared_ptr<LateTranscripts> late) {
  std::lock_guard lock(mutex_);
  if (ended_ || !shared_ || !remote_ || !late) return false;
  std::lock_guard sink(shared_->sink_mutex);
  if (shared_->late) return false;
  // For 3 pending segments the recording gets 3 updates without transcript and `late` hears of 3
  // outstanding stretches. The entries stay in the list until settle removes them. `outstanding`
  // runs under both locks here, so it must not call back into code that takes either.
  for (const auto& p : shared_->pending) {
    (void)shared_->transcripts->send(lost_update(p.start, p.duration, kOutstandingReason));
    late->outstanding(p.start, p.duration);
  }
  log::info(kTarget, "{} segments still with the transcription service are handed to the stored meeting",
            shared_->pending.size());
  // Set last and under the same lock, so the sink hears that a stretch is outstanding before any
  // answer for it can arrive.
  shared_->late = std::move(late);
  return true;
}

// Until this runs, hand_over refuses and end returns null, as there is no shared state to act on.
void TranscriptionControl::attach(std::shared_ptr<WorkerShared> shared, bool remote) {
  std::lock_guard lock(mutex_);
  shared_ = std::move(shared);
  remote_ = remote;
}

std::shared_ptr<LateTranscripts> TranscriptionControl::end() {
  std::lock_guard lock(mutex_);
  // Refuses any later hand-over, whose sink would otherwise never hear `finished`. The caller
  // makes that call on the returned sink after both locks are released.
  ended_ = true;
  if (!shared_) return nullptr;
  std::lock_guard sink(shared_->sink_mutex);
  return shared_->late;
}

// Runs for the whole recording: creates the engine, starts the worker, passes the segments on,
// joins the worker and checks the counts. It returns only after `segments` has ended, even when no
// engine could be created.
void run_transcription_task(TranscriptionService& service, shell::App& app, audio::ChunkSender segments,
                            std::shared_ptr<TranscriptChannel> transcripts,
                            std::shared_ptr<TranscriptionControl> control) {
  // Holds its own pointer, because `transcripts` is moved away below. Locals are destroyed in
  // reverse order, so on each return the worker is joined first, then the late sink hears the end,
  // and the channel is closed last.
  struct CloseAtEnd {
    std::shared_ptr<TranscriptChannel> channel;
    ~CloseAtEnd() { channel->close(); }
  } close_at_end{transcripts};
  if (!control) control = std::make_shared<TranscriptionControl>();
  // A late sink hears the end once nothing more can come.
  struct EndAtExit {
    std::shared_ptr<TranscriptionControl> control;
    ~EndAtExit() {
      if (auto late = control->end()) late->finished();
    }
  } end_at_exit{control};
  log::info(kTarget, "🚀 Starting optimized parallel transcription task - guaranteeing zero chunk loss");
  auto engine = create_transcription_engine(app);
  if (!engine) {
    log::error(kTarget, "Failed to initialize transcription engine: {}", engine.error_text());
    app.emit("transcription-unavailable", json{{"error", engine.error_text()}});
    // Keeps taking and dropping segments until the sender is done, so they do not pile up with
    // nobody reading them.
    while (segments->receive()) {
    }
    return;
  }

  auto shared = std::make_shared<WorkerShared>();
  // A second channel between this thread and the worker, so each segment can be counted and noted
  // as pending before the worker sees it.
  shared->channel = std::make_shared<audio::ChunkChannel>();
  shared->transcripts = std::move(transcripts);
  shared->give_up_service = control->give_up_token();
  // Done before the first segment is passed on, so a hand-over is possible from then on.
  control->attach(shared, engine->kind() == TranscriptionEngine::Kind::Provider);
  log::info(kTarget, "📊 Starting {} transcription worker{} (serial mode for ordered emission)", kWorkerCount, "");
  std::string worker_failure;  // written by the worker thread, read after the join
  // Captures the locals by reference and the engine by copy, which holds because the thread is
  // joined before those locals go. An exception leaving a thread would end the program, so it is
  // kept as text; segments left unsettled by it show up in the count check below.
  std::jthread worker([&, engine = *engine] {
    try {
      run_transcription_worker(0, engine, service, app, shared);
    } catch (const std::exception& e) {
      worker_failure = e.what();
    } catch (...) {
      worker_failure = "unknown failure";
    }
  });

  while (auto segment = segments->receive()) {
    // Counted before it is sent, so the worker cannot complete a segment that is missing from the
    // total.
    const std::uint64_t n = shared->chunks_queued.fetch_add(1) + 1;
    log::info(kTarget, "📥 Dispatching chunk {} to workers (total queued: {})", segment->chunk_id, n);
    {
      const double start = segment->timestamp;
      // A segment without a sample rate gets length 0.0, where the division would give infinity or
      // NaN.
      const double duration =
          segment->sample_rate == 0 ? 0.0 : static_cast<double>(segment->data.size()) / segment->sample_rate;
      std::lock_guard lock(shared->sink_mutex);
      // Noted before the send below. In the other order the worker could settle the segment first
      // and find nothing to remove, and the entry added afterwards would stay pending for good.
      shared->pending.push_back({segment->chunk_id, start, duration});
      // Segments that arrive after the hand-over are announced here, as hand_over could only
      // announce those pending at that moment.
      if (shared->late) shared->late->outstanding(start, duration);
    }
    shared->channel->send(std::move(*segment));
  }

  // Set after the last count, so a worker that sees the flag also reads the final number of queued
  // segments.
  shared->input_finished.store(true);
  shared->channel->close();
  const std::uint64_t total = shared->chunks_queued.load();
  log::info(kTarget, "📭 Input finished with {} total chunks queued. Waiting for all {} workers to complete...", total,
            kWorkerCount);
  if (!handed_over(*shared))
    app.emit("transcription-queue-complete",
             json{{"message", fmt::format("{} chunks queued for processing - waiting for completion", total)},
                  {"total_chunks", total}});

  // Also what makes reading `worker_failure` valid, as the thread writes it without a lock.
  worker.join();
  if (worker_failure.empty())
    log::info(kTarget, "✅ Worker {} completed successfully", 0);
  else
    log::error(kTarget, "❌ Worker {} panicked: {}", 0, worker_failure);

  for (int attempt = 0;; ++attempt) {
    const std::uint64_t queued = shared->chunks_queued.load();
    const std::uint64_t completed = shared->chunks_completed.load();
    const std::uint64_t lost = shared->chunks_lost.load();
    const std::uint64_t failed = shared->chunks_failed.load();
    // Both conditions are needed: failed segments count as completed, so equal totals alone do not
    // mean that each one was transcribed.
    if (completed == queued && failed == 0) {
      log::info(kTarget, "🎉 ALL {} chunks processed successfully - ZERO chunks lost!", completed);
      break;
    }
    if (completed == queued) {
      log::warn(kTarget, "⚠️ {} of {} chunks have no transcript: the engine or the service failed on them", failed,
                queued);
      break;
    }
    // Segments already known to be lost are reported at once; waiting only helps stragglers.
    const bool settled = completed + lost >= queued;
    if (!settled && attempt < kLossChecks) {
      log::warn(kTarget, "⚠️ Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...",
                attempt + 1, queued, completed);
      rt::default_clock().sleep_for(100ms);
      continue;
    }
    if (settled)
      log::error(kTarget, "❌ {} of {} chunks were not transcribed: {} completed{}", queued - completed, queued,
                 completed, failed > 0 ? fmt::format(" ({} of them failed)", failed) : std::string());
    else
      log::error(kTarget, "❌ CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed", kLossChecks,
                 queued, completed);
    // The recording's page hears of its own losses; a stopped recording's go to its meeting.
    if (!handed_over(*shared))
      app.emit("transcript-chunk-loss-detected",
               json{{"chunks_completed", completed},
                    {"chunks_lost", queued - completed},
                    {"chunks_queued", queued},
                    {"message", "Some transcript chunks may have been lost during shutdown"}});
    break;
  }
  log::info(kTarget, "✅ Parallel transcription task completed - all workers finished, ready for model unload");
}

}  // namespace vl::transcription
