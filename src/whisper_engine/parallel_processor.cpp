/*
 * Runs transcription of audio chunks on several threads, each with its own engine. Starting a run
 * replaces the shared state, then launches the workers and one resource watcher. Workers take
 * chunks from the queues, decode them without holding the state lock, and file each outcome as
 * completed, failed or queued for retry, posting events as they go. The watcher pauses and resumes
 * work through the same flag that callers use. Threads share ownership of the common state, and a
 * run number lets stopped workers of an earlier run recognize that the state is no longer theirs.
 */
#include "whisper_engine/parallel_processor.hpp"

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "runtime/cancel_token.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vl::whisper_engine {
namespace {

constexpr const char* kTarget = "app_lib::whisper_engine::parallel_processor";
// Applies to a single attempt, so a retried chunk gets the full time again.
constexpr auto kChunkTimeLimit = std::chrono::seconds(120);
constexpr auto kPollStep = std::chrono::milliseconds(100);
using EngineSlot = rt::Locked<std::shared_ptr<WhisperEngine>>;

// Sleeps on `clock`; false when a stop was requested first.
bool rest(rt::Clock& clock, rt::Clock::Duration d, const std::stop_token& stop) {
  // Links the thread's stop token to the cancel token that the clock understands. If the stop was
  // requested already, the callback fires during its construction. The token is declared first so
  // that it outlives the callback using it.
  rt::CancelToken cancel;
  std::stop_callback wake(stop, [&cancel] { cancel.cancel(); });
  return clock.sleep_for(d, &cancel);
}

}  // namespace

// Everything the threads share, held by shared_ptr in the processor and in each thread body.
// state_mutex guards state and run, permits_mutex guards permits, and live_mutex guards
// live_workers. The pause and stop flags are atomic, so they can be read without these locks.
struct ParallelProcessor::Common {
  explicit Common(rt::Clock& c) : clock(c) {}

  // Only a reference: the clock must outlive the processor and its threads.
  rt::Clock& clock;
  std::optional<std::filesystem::path> models_dir;
  std::function<std::optional<std::string>()> language_preference;
  mutable std::shared_mutex state_mutex;
  ProcessingState state;
  std::uint64_t run = 0;  // which start the state belongs to; under state_mutex
  std::atomic<bool> is_paused{false};
  std::atomic<bool> is_stopped{false};
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();

  std::mutex permits_mutex;
  std::condition_variable_any permits_freed;
  // Starts at the processor's worker limit and spans runs: a stopped worker still winding down
  // keeps its permit, so a new run's worker may have to wait for it.
  std::uint64_t permits = 0;

  // The stopped flag is written under live_mutex too, so "All workers stopped" is said once:
  // by the stop when no worker runs, else by the last worker to end.
  mutable std::mutex live_mutex;
  std::size_t live_workers = 0;

  // The result of the send is dropped, so work goes on whether or not anyone receives events.
  void post(ProcessingEvent event) { (void)events->send(std::move(event)); }
  // False when a stop came before a permit did.
  bool acquire(const std::stop_token& stop) {
    std::unique_lock lock(permits_mutex);
    // If a permit is free this succeeds even when a stop was already requested, so callers must
    // still check the token afterwards.
    if (!permits_freed.wait(lock, stop, [this] { return permits > 0; })) return false;
    --permits;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(permits_mutex);
      ++permits;
    }
    permits_freed.notify_one();
  }
  void worker_ended() {
    bool last = false;
    {
      std::lock_guard lock(live_mutex);
      // The count and the flag are read under one lock. Otherwise a stop arriving in between could
      // lead to the message being logged twice or not at all.
      last = --live_workers == 0 && is_stopped;
    }
    if (last) log::info(kTarget, "All workers stopped");
  }
  void set_stopped(bool stopped) {
    bool none_running = false;
    {
      std::lock_guard lock(live_mutex);
      is_stopped = stopped;
      none_running = live_workers == 0;
    }
    if (stopped && none_running) log::info(kTarget, "All workers stopped");
  }
};

namespace {

using Common = ParallelProcessor::Common;

// Copied into the thread body, so later starts can't change a running worker's model or run
// number.
struct Worker {
  std::uint32_t id = 0;
  std::string model;
  std::uint64_t run = 0;
  std::uint32_t max_retries = 0;
};

// Why a decode was ended early, set by the abort check on the decoding thread.
enum class Abort { none, limit, stop };

// One attempt on a taken chunk; records its outcome. The decode is aborted when the worker is
// asked to stop or when the chunk's time limit passes.
void attempt(Common& c, const Worker& w, EngineSlot& slot, const std::stop_token& stop, const AudioChunk& chunk,
             std::uint32_t retries) {
  const auto started = c.clock.now();
  const auto deadline = c.clock.deadline_after(kChunkTimeLimit);
  std::atomic<Abort> aborted{Abort::none};
  const AbortCheck should_abort = [&] {
    // Stop is tested before the time limit, so when both hold the chunk goes back to a queue
    // instead of counting as failed.
    if (stop.stop_requested()) aborted = Abort::stop;
    else if (c.clock.now() >= deadline) aborted = Abort::limit;
    return aborted != Abort::none;
  };
  log::debug(kTarget, "Worker {} processing chunk {} ({:.1f}s audio)", w.id, chunk.id, chunk.duration_ms / 1000.0);
  Result<std::string> outcome = slot.read([&](const std::shared_ptr<WhisperEngine>& engine) -> Result<std::string> {
    if (!engine) return fail(fmt::format("WhisperEngine not loaded for worker {}", w.id));
    // Asked anew for each attempt, so a changed preference applies from the next chunk on.
    auto language = c.language_preference ? c.language_preference() : std::optional<std::string>("auto");
    auto text = engine->transcribe_audio(chunk.data, std::move(language), should_abort);
    // Only a missing text counts as a timeout. Text that arrives although the limit has passed is
    // still accepted.
    if (!text && aborted == Abort::limit) return fail(fmt::format("Transcription timeout for chunk {}", chunk.id));
    if (!text) return fail(fmt::format("Transcription failed for chunk {}: {}", chunk.id, text.error_text()));
    return text;
  });
  // Taken only after decoding, so the other workers can take and file chunks meanwhile.
  std::unique_lock lock(c.state_mutex);
  if (c.run != w.run && stop.stop_requested()) {
    // A stopped worker of an earlier start leaves the new run's state alone.
    log::debug(kTarget, "Worker {} dropped chunk {} of a stopped run", w.id, chunk.id);
    return;
  }
  // Removal and filing of the outcome share one lock. If they were split, idle workers could find
  // all queues empty and quit although this chunk is about to come back.
  c.state.processing.erase(chunk.id);
  if (!outcome && aborted == Abort::stop) {
    // Not a failure of the chunk: it goes back untouched, to be taken first by a later worker.
    if (retries == 0) c.state.pending.push_back(chunk);
    else c.state.retry_queue.emplace_back(chunk, retries);
    log::debug(kTarget, "Worker {} stopped during chunk {}; chunk put back", w.id, chunk.id);
    return;
  }
  if (outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.clock.now() - started).count();
    ChunkResult result{chunk.id, *outcome, chunk.start_time_ms, static_cast<std::uint64_t>(ms), w.model};
    log::debug(kTarget, "Worker {} completed chunk {} in {}ms", w.id, chunk.id, ms);
    // Results are keyed by chunk id, so a second chunk with the same id replaces the first one's
    // result.
    c.state.completed.insert_or_assign(chunk.id, result);
    c.post({ProcessingEvent::Kind::ChunkCompleted, std::move(result)});
    return;
  }
  // The limit counts repeats, not attempts. With max_retries 3, failures at retries 0, 1 and 2 are
  // queued again and the fourth, at 3, is final.
  const bool retry = retries < w.max_retries;
  if (retry) {
    c.state.retry_queue.emplace_back(chunk, retries + 1);
    log::warn(kTarget, "Worker {} failed chunk {}, queued for retry {}/{}", w.id, chunk.id, retries + 1,
              w.max_retries);
  } else {
    c.state.failed.insert_or_assign(chunk.id, FailedChunk{chunk.id, outcome.error_text(), retries, false});
    log::error(kTarget, "Worker {} permanently failed chunk {} after {} retries", w.id, chunk.id, retries);
  }
  c.post({ProcessingEvent::Kind::ChunkFailed, FailedChunk{chunk.id, outcome.error_text(), retries, retry}});
}

// Ends normally on a stop, or when nothing is left to take and no other worker holds a chunk
// that may come back. An error it returns is dropped by its owner, as a worker's result is.
Status run_worker(const std::stop_token& stop, const Worker& w, Common& c, EngineSlot& slot) {
  // Waits for a permit before creating an engine. A worker stopped while waiting ends without
  // posting any event.
  if (!c.acquire(stop)) return ok();
  // Gives the permit back on every way out, including a failed model load or an exception, so a
  // waiting worker isn't left stuck.
  struct Permit {
    Common& c;
    ~Permit() { c.release(); }
  } permit{c};
  log::info(kTarget, "Worker {} started", w.id);
  c.post({ProcessingEvent::Kind::WorkerStarted, w.id});
  auto engine = WhisperEngine::new_with_models_dir(c.models_dir);
  if (!engine) return fail("Failed to create WhisperEngine: " + engine.error_text());
  (void)(*engine)->discover_models();
  // A failed load ends only this worker. It has taken no chunk yet, so none is lost to the others.
  if (auto loaded = (*engine)->load_model(w.model); !loaded)
    return fail(fmt::format("Failed to load model {}: {}", w.model, loaded.error_text()));
  slot.set(std::move(*engine));
  log::info(kTarget, "Worker {} loaded model {}", w.id, w.model);

  for (;;) {
    if (stop.stop_requested()) break;
    bool stopped = false;
    while (c.is_paused) {
      // The break leaves only the pause loop, so the flag carries the stop to the outer one.
      if ((stopped = !rest(c.clock, kPollStep, stop))) break;
    }
    if (stopped) break;
    std::optional<std::pair<AudioChunk, std::uint32_t>> taken;
    {
      // Taking a chunk and listing it as processing happen under one lock, so it never seems to
      // have vanished to a worker checking whether all is done.
      std::unique_lock lock(c.state_mutex);
      if (c.run != w.run && stop.stop_requested()) break;
      auto& s = c.state;
      // Retries go before new chunks, and both lists are taken from the back. Chunks 0, 1 and 2
      // are therefore decoded starting with 2.
      if (!s.retry_queue.empty()) {
        taken = std::move(s.retry_queue.back());
        s.retry_queue.pop_back();
      } else if (!s.pending.empty()) {
        taken.emplace(std::move(s.pending.back()), 0);
        s.pending.pop_back();
      }
      if (taken) s.processing.insert_or_assign(taken->first.id, taken->first);
    }
    if (!taken) {
      bool done = false;
      {
        std::shared_lock lock(c.state_mutex);
        // Chunks held by other workers count as open work, since a failure or a stop can put them
        // back in a queue.
        done = c.state.pending.empty() && c.state.retry_queue.empty() && c.state.processing.empty();
      }
      if (done || !rest(c.clock, kPollStep, stop)) break;
      continue;
    }
    attempt(c, w, slot, stop, taken->first, taken->second);
  }
  log::info(kTarget, "Worker {} stopped", w.id);
  c.post({ProcessingEvent::Kind::WorkerStopped, w.id});
  return ok();
}

// Checks the machine at each interval until stopped; it doesn't end when the workers run out of
// chunks. The first check comes after one full interval.
void run_resource_watcher(const std::stop_token& stop, SystemMonitor& monitor, Common& c, std::uint64_t interval_ms) {
  auto& clock = c.clock;
  // Starting from now means that no pause can happen in the first 30 seconds. With checks every 20
  // seconds, a constraint at 20 is passed over and one at 40 pauses the run. The same gap applies
  // after each pause made here.
  auto last_pause = clock.now();
  while (!stop.stop_requested()) {
    if (!rest(clock, std::chrono::milliseconds(interval_ms), stop)) break;
    auto status = monitor.check_resource_constraints();
    if (!status) {
      log::error(kTarget, "Failed to check system resources: {}", status.error_text());
      // A failed check leaves the pause flag as it was.
      continue;
    }
    if (!status->can_proceed) {
      if (clock.now() - last_pause > std::chrono::seconds(30)) {
        const std::string reason = status->violation_reason().value_or("Resource constraints violated");
        log::warn(kTarget, "Resource constraint detected: {}", reason);
        c.post({ProcessingEvent::Kind::ResourceConstraint, reason});
        c.is_paused = true;
        c.post({ProcessingEvent::Kind::Paused, {}});
        last_pause = clock.now();
      }
    } else if (c.is_paused) {
      log::info(kTarget, "Resources available, auto-resuming processing");
      c.is_paused = false;
      c.post({ProcessingEvent::Kind::Resumed, {}});
    }
  }
}

}  // namespace

// Accepts an object with named fields or an array of five values in the order of keys, such as [0,
// [0.1], 16000, 0, 30000]. Unknown object keys are ignored, while repeated or missing ones are
// refused. Fields are decoded in order and the first error is returned.
Result<AudioChunk> AudioChunk::from_json(const nlohmann::json& j) {
  static const char* keys[] = {"id", "data", "sample_rate", "start_time_ms", "duration_ms"};
  // A null pointer marks a field not yet seen, which is how repeated and missing keys are found.
  std::vector<const nlohmann::json*> values(5, nullptr);
  if (j.is_array()) {
    if (j.size() != 5) return json::invalid_length(j, j.size(), "struct AudioChunk with 5 elements");
    for (std::size_t i = 0; i < 5; ++i) values[i] = &j[i];
  } else if (j.is_object()) {
    for (const auto& m : json::detail::members(j))
      for (std::size_t i = 0; i < 5; ++i)
        if (m.key == keys[i]) {
          if (values[i]) return fail(fmt::format("duplicate field `{}`", keys[i]));
          values[i] = m.value;
        }
    for (std::size_t i = 0; i < 5; ++i)
      if (!values[i]) return json::missing_field(j, keys[i]);
  } else {
    return json::invalid_type(j, "struct AudioChunk");
  }
  AudioChunk c;
  auto id = json::decode<std::uint32_t>(*values[0]);
  if (!id) return id.error();
  auto data = json::decode<std::vector<float>>(*values[1]);
  if (!data) return data.error();
  auto rate = json::decode<std::uint32_t>(*values[2]);
  if (!rate) return rate.error();
  auto start = json::decode<double>(*values[3]);
  if (!start) return start.error();
  auto duration = json::decode<double>(*values[4]);
  if (!duration) return duration.error();
  return AudioChunk{*id, std::move(*data), *rate, *start, *duration};
}

// Must use the same field names as from_json, since chunks travel out to the interface and back
// in.
nlohmann::ordered_json to_json(const AudioChunk& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["data"] = c.data;
  j["sample_rate"] = c.sample_rate;
  j["start_time_ms"] = c.start_time_ms;
  j["duration_ms"] = c.duration_ms;
  return j;
}

nlohmann::ordered_json to_json(const ParallelProcessingStatus& s) {
  nlohmann::ordered_json j;
  j["total_chunks"] = s.total_chunks;
  j["pending_chunks"] = s.pending_chunks;
  j["processing_chunks"] = s.processing_chunks;
  j["completed_chunks"] = s.completed_chunks;
  j["failed_chunks"] = s.failed_chunks;
  j["retry_queue_size"] = s.retry_queue_size;
  j["is_paused"] = s.is_paused;
  j["is_stopped"] = s.is_stopped;
  return j;
}

// Sets up the shared state without starting a thread. A configured 9 workers becomes 4 with a
// warning, and that limit is also the number of permits. The caller and the processor share
// ownership of the event channel.
Result<std::pair<std::unique_ptr<ParallelProcessor>, std::shared_ptr<EventChannel>>> ParallelProcessor::create(
    const ProcessingConfig& config, std::shared_ptr<SystemMonitor> monitor, rt::Clock& clock) {
  std::unique_ptr<ParallelProcessor> p(new ParallelProcessor());
  p->max_workers_ = std::min<std::uint64_t>(config.max_workers, 4);
  if (config.max_workers > 4) log::warn(kTarget, "Limiting workers from {} to {} for system safety", config.max_workers, 4);
  p->memory_budget_mb_ = config.memory_budget_mb;
  p->resource_check_interval_ms_ = config.resource_check_interval_ms;
  p->max_retries_ = config.max_retries;
  p->monitor_ = std::move(monitor);
  p->common_ = std::make_shared<Common>(clock);
  p->common_->models_dir = config.models_dir;
  p->common_->language_preference = config.language_preference;
  p->common_->permits = p->max_workers_;
  log::info(kTarget, "Parallel processor initialized with {} workers", p->max_workers_);
  auto events = p->common_->events;
  return std::make_pair(std::move(p), std::move(events));
}

ParallelProcessor::~ParallelProcessor() {
  // Ask all first so they wind down together, then join.
  for (auto& t : threads_) t.thread.request_stop();
  // Destroying a jthread joins it, so this blocks until each worker has left its decode and the
  // watchers have ended.
  threads_.clear();
}

// Erasing joins, but only threads whose body has already returned are picked, so the wait is
// brief.
void ParallelProcessor::join_ended_threads() {
  std::erase_if(threads_, [](const OwnedThread& t) { return t.ended->load(); });
}

// Includes workers that wait for a permit or are still ending after a stop. Watchers aren't
// counted.
std::size_t ParallelProcessor::running_workers() const {
  std::lock_guard lock(common_->live_mutex);
  return common_->live_workers;
}

// Limits are checked and workers sized before any state changes, so a refused start leaves the
// previous run's results readable. An accepted one discards them.
Status ParallelProcessor::start_processing(std::vector<AudioChunk> chunks, const std::string& model_name) {
  log::info(kTarget, "Starting parallel processing of {} chunks with model {}", chunks.size(), model_name);
  auto status = monitor_->check_resource_constraints();
  if (!status) return status.error();
  if (!status->can_proceed)
    return fail("Cannot start processing: " + status->violation_reason().value_or("Resource constraints violated"));
  auto sized = monitor_->calculate_optimal_workers();
  if (!sized) return sized.error();
  const std::uint64_t count = std::min(max_workers_, *sized);
  log::info(kTarget, "Calculated safe worker count: {} (system: {}, config: {})", count, *sized, max_workers_);
  std::uint64_t run = 0;
  {
    // The new state and its run number appear together, so a stopped worker of an older run can't
    // mistake the new queues for its own.
    std::unique_lock lock(common_->state_mutex);
    common_->state = ProcessingState{};
    common_->state.pending = std::move(chunks);
    run = ++common_->run;
  }
  common_->is_paused = false;
  common_->set_stopped(false);
  workers_.clear();
  join_ended_threads();
  // Each body owns what it uses, so it may outlive its handle's place in the list.
  auto spawn = [this](auto body) {
    // The flag is shared by the thread and its list entry and is set last, telling
    // join_ended_threads that a join won't wait on the body.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(OwnedThread{ended, std::jthread([body = std::move(body), ended](std::stop_token stop) {
                                     body(stop);
                                     *ended = true;
                                   })});
  };
  for (std::uint32_t id = 0; id < count; ++id) {
    log::info(kTarget, "Creating worker {}", id);
    auto slot = std::make_shared<EngineSlot>();
    {
      std::lock_guard lock(common_->live_mutex);
      // Counted before the thread exists. If the thread counted itself, a stop or a replacement
      // arriving early could see no live workers.
      ++common_->live_workers;
    }
    spawn([w = Worker{id, model_name, run, max_retries_}, c = common_, slot](const std::stop_token& stop) {
      // An exception leaving a thread body would terminate the process. Catching it here also lets
      // worker_ended() run, so the live count still falls.
      try {
        (void)run_worker(stop, w, *c, *slot);  // an error the worker returns is dropped
      } catch (const std::exception& e) {
        log::error(kTarget, "Worker {} failed to stop cleanly: {}", w.id, e.what());
      }
      c->worker_ended();
    });
    workers_.push_back(WorkerHandle{std::move(slot), id});
  }
  spawn([monitor = monitor_, c = common_, interval = resource_check_interval_ms_](const std::stop_token& stop) {
    run_resource_watcher(stop, *monitor, *c, interval);
  });
  log::info(kTarget, "Parallel processing started with {} workers", count);
  return ok();
}

// Only requests the stop and returns. Decodes in progress end at their next abort check, and
// joining is left to a later start or the destructor.
void ParallelProcessor::stop() {
  log::info(kTarget, "Stopping parallel processing");
  for (auto& t : threads_) t.thread.request_stop();
  // Each worker keeps its engine until it has ended; the list lets go of it now.
  workers_.clear();
  common_->set_stopped(true);
}

// Workers look at the flag before taking a chunk, so a decode already running is finished first.
void ParallelProcessor::pause() {
  log::info(kTarget, "Pausing parallel processing");
  common_->is_paused = true;
  common_->post({ProcessingEvent::Kind::Paused, {}});
}

// Paused workers notice within one poll step, 100 ms.
void ParallelProcessor::resume() {
  log::info(kTarget, "Resuming parallel processing");
  common_->is_paused = false;
  common_->post({ProcessingEvent::Kind::Resumed, {}});
}

ParallelProcessingStatus ParallelProcessor::get_status() const {
  // The chunk counts belong to one moment. The two flags are atomics changed outside this lock, so
  // they may be slightly newer.
  std::shared_lock lock(common_->state_mutex);
  const auto& s = common_->state;
  ParallelProcessingStatus st;
  st.pending_chunks = s.pending.size();
  st.processing_chunks = s.processing.size();
  st.completed_chunks = s.completed.size();
  st.failed_chunks = s.failed.size();
  st.retry_queue_size = s.retry_queue.size();
  st.total_chunks = st.pending_chunks + st.processing_chunks + st.completed_chunks + st.failed_chunks;
  st.is_paused = common_->is_paused;
  st.is_stopped = common_->is_stopped;
  return st;
}

// Returns a copy that can be read without the lock. The map is ordered by chunk id, whatever order
// the chunks were decoded in.
std::map<std::uint32_t, ChunkResult> ParallelProcessor::completed() const {
  std::shared_lock lock(common_->state_mutex);
  return common_->state.completed;
}

std::map<std::uint32_t, FailedChunk> ParallelProcessor::failed() const {
  std::shared_lock lock(common_->state_mutex);
  return common_->state.failed;
}

ParallelProcessorState::ParallelProcessorState() : ParallelProcessorState(std::make_shared<SystemMonitor>()) {}
// Takes a ready monitor, which processors created from this state then share.
ParallelProcessorState::ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor)
    : system_monitor(std::move(monitor)) {}

// The caller must hold slot_mutex exclusively and should destroy the returned processors after
// releasing it. A replaced processor with live workers is kept in retired, because destroying it
// would stop and join them, and is looked at again on the next replacement.
std::vector<std::unique_ptr<ParallelProcessor>> ParallelProcessorState::replace_processor(
    std::unique_ptr<ParallelProcessor> next) {
  if (processor) retired.push_back(std::move(processor));
  processor = std::move(next);
  std::vector<std::unique_ptr<ParallelProcessor>> finished;
  for (auto it = retired.begin(); it != retired.end();) {
    // Also covers the processor retired just above, so an idle one is handed back at once.
    if ((*it)->running_workers() == 0) {
      finished.push_back(std::move(*it));
      it = retired.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

}  // namespace vl::whisper_engine
