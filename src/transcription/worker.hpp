#pragma once
// The transcription of one recording: a task that takes the pipeline's speech segments, counts
// them and hands them in order to a single worker, which transcribes each one, sends the
// transcript on the recording's transcript channel and reports "transcript-update",
// "transcription-warning" and "transcription-progress"; at the end the task reports the queue size
// and any segment that was not transcribed.
// Once the recording's stop hands them over, a remote service's answers go to a LateTranscripts
// instead, and the worker's events to the recording's interface stop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "runtime/cancel_token.hpp"
#include "transcription/engine.hpp"
#include "transcription/late_transcripts.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::shell {
class App;
}

namespace vl::transcription {

class TranscriptionService;

// The accounting the task shares with its worker. Every segment queued ends up either completed
// (transcribed, blank, or given up with a reported error) or lost (not transcribed, nothing
// reported to the interface); the loss check reports the lost ones.
struct WorkerShared {
  std::shared_ptr<audio::ChunkChannel> channel;  // the worker channel; the task closes it
  std::shared_ptr<TranscriptChannel> transcripts;  // where each transcript goes; never null
  std::mutex receive_mutex;                      // held only while waiting for a segment
  std::atomic<std::uint64_t> chunks_queued{0};
  std::atomic<std::uint64_t> chunks_completed{0};
  std::atomic<std::uint64_t> chunks_lost{0};
  // Among the completed: those the engine or service failed on (their stretch has no transcript).
  std::atomic<std::uint64_t> chunks_failed{0};
  std::atomic<bool> input_finished{false};
  // Cancelled at the program's end: the request under way is abandoned and every segment still
  // queued for the service is lost (kClosedReason once handed over). A local engine ignores it.
  rt::CancelToken give_up_service;

  // A segment queued and not yet settled.
  struct Pending {
    std::uint64_t chunk_id = 0;
    double start = 0.0;
    double duration = 0.0;
  };
  // Guards `pending`, `late` and every send on `transcripts`, so that a segment settles either
  // before the hand-over (into the recording) or after it (to `late`), never both or neither.
  std::mutex sink_mutex;
  std::vector<Pending> pending;
  std::shared_ptr<LateTranscripts> late;  // set once, by the hand-over
};

// What the stop of a recording reaches of its running transcription. Safe from any thread.
class TranscriptionControl {
 public:
  // Ends at once what still waits for a remote service (see WorkerShared::give_up_service).
  void give_up_service() { give_up_.cancel(); }
  rt::CancelToken give_up_token() const { return give_up_; }

  // Hands what a remote service has not settled yet to `late` (never null): the recording's
  // transcript channel gets each pending stretch as lost with kOutstandingReason, `late` hears
  // of it through outstanding(), and from now on every answer and failure goes to `late`, whose
  // finished() comes once the task ends. False, and nothing changes, for a local engine, one not
  // prepared yet or a task that has ended: the stop then waits for the task.
  bool hand_over(std::shared_ptr<LateTranscripts> late);

  // Called by the task: once its worker runs, and once it has ended (answers the late sink to
  // tell, or null).
  void attach(std::shared_ptr<WorkerShared> shared, bool remote);
  std::shared_ptr<LateTranscripts> end();

 private:
  std::mutex mutex_;
  std::shared_ptr<WorkerShared> shared_;
  bool remote_ = false;
  bool ended_ = false;
  rt::CancelToken give_up_;
};

// Runs the transcription of one recording on the calling thread (the worker gets a thread of its
// own) and returns once `segments` is closed and drained and the end steps are done; then it
// closes `transcripts` (non-null). A transcript that `transcripts` refuses (closed early by the
// recording's saver) is logged with its sequence id. When the engine cannot be prepared it sends
// "transcription-unavailable" and drops every segment until the channel closes. The language, the
// vocabulary, the speech flag and the sequence ids come from `service`. Never throws.
// `control` (null: none) lets the stop give up or hand over what waits for a remote service.
void run_transcription_task(TranscriptionService& service, shell::App& app, audio::ChunkSender segments,
                            std::shared_ptr<TranscriptChannel> transcripts,
                            std::shared_ptr<TranscriptionControl> control = nullptr);

// The worker loop: transcribes the segments of `shared->channel` in order until the channel is
// closed, the input is finished and every queued segment is accounted for.
void run_transcription_worker(std::size_t worker_id, TranscriptionEngine engine, TranscriptionService& service,
                              shell::App& app, std::shared_ptr<WorkerShared> shared);

}  // namespace vl::transcription
