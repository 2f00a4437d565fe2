#pragma once
// The transcription of one recording: a task that takes the pipeline's speech segments, counts
// them and hands them in order to a single worker, which transcribes each one, sends the
// transcript on the recording's transcript channel and reports "transcript-update",
// "transcription-warning" and "transcription-progress"; at the end the task reports the queue size
// and any segment that was not transcribed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/pipeline/chunk.hpp"
#include "runtime/cancel_token.hpp"
#include "transcription/engine.hpp"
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
  std::atomic<bool> input_finished{false};
  // Cancelled when the recording stops waiting for a remote service: the request under way is
  // abandoned and every segment still queued for the service is lost with kNoAnswerReason.
  // A local engine ignores it.
  rt::CancelToken give_up_service;
};

// Runs the transcription of one recording on the calling thread (the worker gets a thread of its
// own) and returns once `segments` is closed and drained and the end steps are done; then it
// closes `transcripts` (non-null). A transcript that `transcripts` refuses (closed early by the
// recording's saver) is logged with its sequence id. When the engine cannot be prepared it sends
// "transcription-unavailable" and drops every segment until the channel closes. The language, the
// vocabulary, the speech flag and the sequence ids come from `service`. Never throws.
// Cancelling `give_up_service` ends what still waits for a remote service (see WorkerShared).
void run_transcription_task(TranscriptionService& service, shell::App& app, audio::ChunkSender segments,
                            std::shared_ptr<TranscriptChannel> transcripts,
                            rt::CancelToken give_up_service = rt::CancelToken());

// The worker loop: transcribes the segments of `shared->channel` in order until the channel is
// closed, the input is finished and every queued segment is accounted for.
void run_transcription_worker(std::size_t worker_id, TranscriptionEngine engine, TranscriptionService& service,
                              shell::App& app, std::shared_ptr<WorkerShared> shared);

}  // namespace vl::transcription
