#include "whisper_engine/parallel_processor.hpp"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/clock.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "whisper_engine/neighbours.hpp"

namespace vl::whisper_engine {
namespace {

constexpr const char* kTarget = "app_lib::whisper_engine::parallel_processor";
using Clock = std::chrono::steady_clock;
using EngineSlot = Shared<std::shared_ptr<WhisperEngine>>;

void pause_briefly() { rt::default_clock().sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

struct ParallelProcessor::Common {
  mutable std::shared_mutex state_mutex;
  ProcessingState state;
  std::atomic<bool> is_paused{false};
  std::atomic<bool> is_stopped{false};
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();

  std::mutex permits_mutex;
  std::condition_variable permits_freed;
  std::uint64_t permits = 0;

  void post(ProcessingEvent event) { (void)events->send(std::move(event)); }
  void acquire() {
    std::unique_lock lock(permits_mutex);
    permits_freed.wait(lock, [this] { return permits > 0; });
    --permits;
  }
  void release() {
    {
      std::lock_guard lock(permits_mutex);
      ++permits;
    }
    permits_freed.notify_one();
  }
};

namespace {

using Common = ParallelProcessor::Common;

// One attempt on a taken chunk; records its outcome.
void attempt(Common& c, std::uint32_t worker_id, const std::string& model, EngineSlot& slot, std::uint32_t max_retries,
             const AudioChunk& chunk, std::uint32_t retries) {
  const auto started = Clock::now();
  log::debug(kTarget, "Worker {} processing chunk {} ({:.1f}s audio)", worker_id, chunk.id, chunk.duration_ms / 1000.0);
  // A worker's engine is its own, so the call never waits for a lock and a time limit around it
  // could not end it: the decode always runs to its end.
  Result<std::string> outcome = slot.read([&](const std::shared_ptr<WhisperEngine>& engine) -> Result<std::string> {
    if (!engine) return fail(fmt::format("WhisperEngine not loaded for worker {}", worker_id));
    auto text = engine->transcribe_audio(chunk.data, get_language_preference());
    if (!text) return fail(fmt::format("Transcription failed for chunk {}: {}", chunk.id, text.error_text()));
    return text;
  });
  std::unique_lock lock(c.state_mutex);
  c.state.processing.erase(chunk.id);
  if (outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    ChunkResult result{chunk.id, *outcome, chunk.start_time_ms, static_cast<std::uint64_t>(ms), model};
    log::debug(kTarget, "Worker {} completed chunk {} in {}ms", worker_id, chunk.id, ms);
    c.state.completed.insert_or_assign(chunk.id, result);
    c.post({ProcessingEvent::Kind::ChunkCompleted, std::move(result)});
    return;
  }
  const bool retry = retries < max_retries;
  if (retry) {
    c.state.retry_queue.emplace_back(chunk, retries + 1);
    log::warn(kTarget, "Worker {} failed chunk {}, queued for retry {}/{}", worker_id, chunk.id, retries + 1, max_retries);
  } else {
    c.state.failed.insert_or_assign(chunk.id, FailedChunk{chunk.id, outcome.error_text(), retries, false});
    log::error(kTarget, "Worker {} permanently failed chunk {} after {} retries", worker_id, chunk.id, retries);
  }
  c.post({ProcessingEvent::Kind::ChunkFailed, FailedChunk{chunk.id, outcome.error_text(), retries, retry}});
}

Status run_worker(std::uint32_t id, std::string model, std::shared_ptr<Common> c, std::uint32_t max_retries,
                  std::shared_ptr<EngineSlot> slot) {
  c->acquire();
  struct Permit {
    Common& c;
    ~Permit() { c.release(); }
  } permit{*c};
  log::info(kTarget, "Worker {} started", id);
  c->post({ProcessingEvent::Kind::WorkerStarted, id});
  auto engine = WhisperEngine::new_with_models_dir(whisper_models_directory());
  if (!engine) return fail("Failed to create WhisperEngine: " + engine.error_text());
  (void)(*engine)->discover_models();
  if (auto loaded = (*engine)->load_model(model); !loaded)
    return fail(fmt::format("Failed to load model {}: {}", model, loaded.error_text()));
  slot->set(std::move(*engine));
  log::info(kTarget, "Worker {} loaded model {}", id, model);

  for (;;) {
    if (c->is_stopped) break;
    bool stopped = false;
    while (c->is_paused) {
      if ((stopped = c->is_stopped)) break;
      pause_briefly();
    }
    if (stopped) break;
    std::optional<std::pair<AudioChunk, std::uint32_t>> taken;
    {
      std::unique_lock lock(c->state_mutex);
      auto& s = c->state;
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
        std::shared_lock lock(c->state_mutex);
        done = c->state.pending.empty() && c->state.retry_queue.empty() && c->state.processing.empty();
      }
      if (done) break;
      pause_briefly();
      continue;
    }
    attempt(*c, id, model, *slot, max_retries, taken->first, taken->second);
  }
  log::info(kTarget, "Worker {} stopped", id);
  c->post({ProcessingEvent::Kind::WorkerStopped, id});
  return ok();
}

void run_resource_watcher(std::shared_ptr<SystemMonitor> monitor, std::shared_ptr<Common> c,
                          std::uint64_t interval_ms) {
  auto& clock = rt::default_clock();
  auto last_pause = clock.now();
  while (!c->is_stopped) {
    clock.sleep_for(std::chrono::milliseconds(interval_ms));
    auto status = monitor->check_resource_constraints();
    if (!status) {
      log::error(kTarget, "Failed to check system resources: {}", status.error_text());
      continue;
    }
    if (!status->can_proceed) {
      if (clock.now() - last_pause > std::chrono::seconds(30)) {
        const std::string reason = status->violation_reason().value_or("Resource constraints violated");
        log::warn(kTarget, "Resource constraint detected: {}", reason);
        c->post({ProcessingEvent::Kind::ResourceConstraint, reason});
        c->is_paused = true;
        c->post({ProcessingEvent::Kind::Paused, {}});
        last_pause = clock.now();
      }
    } else if (c->is_paused) {
      log::info(kTarget, "Resources available, auto-resuming processing");
      c->is_paused = false;
      c->post({ProcessingEvent::Kind::Resumed, {}});
    }
  }
}

}  // namespace

Result<AudioChunk> AudioChunk::from_json(const nlohmann::json& j) {
  static const char* keys[] = {"id", "data", "sample_rate", "start_time_ms", "duration_ms"};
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

Result<std::pair<std::unique_ptr<ParallelProcessor>, std::shared_ptr<EventChannel>>> ParallelProcessor::create(
    const ProcessingConfig& config, std::shared_ptr<SystemMonitor> monitor) {
  std::unique_ptr<ParallelProcessor> p(new ParallelProcessor());
  p->max_workers_ = std::min<std::uint64_t>(config.max_workers, 4);
  if (config.max_workers > 4) log::warn(kTarget, "Limiting workers from {} to {} for system safety", config.max_workers, 4);
  p->memory_budget_mb_ = config.memory_budget_mb;
  p->resource_check_interval_ms_ = config.resource_check_interval_ms;
  p->max_retries_ = config.max_retries;
  p->monitor_ = std::move(monitor);
  p->common_ = std::make_shared<Common>();
  p->common_->permits = p->max_workers_;
  log::info(kTarget, "Parallel processor initialized with {} workers", p->max_workers_);
  auto events = p->common_->events;
  return std::make_pair(std::move(p), std::move(events));
}

// Worker threads hold the shared parts themselves, so a processor can go while they still run.
ParallelProcessor::~ParallelProcessor() = default;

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
  {
    std::unique_lock lock(common_->state_mutex);
    common_->state = ProcessingState{};
    common_->state.pending = std::move(chunks);
  }
  common_->is_paused = false;
  common_->is_stopped = false;
  workers_.clear();
  for (std::uint32_t id = 0; id < count; ++id) {
    log::info(kTarget, "Creating worker {}", id);
    auto slot = std::make_shared<EngineSlot>();
    std::packaged_task<Status()> task(
        [id, model_name, c = common_, retries = max_retries_, slot] { return run_worker(id, model_name, c, retries, slot); });
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    workers_.push_back(WorkerHandle{std::move(slot), std::move(future), id});
  }
  std::thread(run_resource_watcher, monitor_, common_, resource_check_interval_ms_).detach();
  log::info(kTarget, "Parallel processing started with {} workers", count);
  return ok();
}

void ParallelProcessor::stop() {
  log::info(kTarget, "Stopping parallel processing");
  common_->is_stopped = true;
  for (auto& w : workers_) {
    if (!w.handle) continue;
    auto handle = std::move(*w.handle);
    w.handle.reset();
    try {
      (void)handle.get();  // an error the worker returned as its result is dropped
    } catch (const std::exception& e) {
      log::error(kTarget, "Worker {} failed to stop cleanly: {}", w.worker_id, e.what());
    }
  }
  workers_.clear();
  log::info(kTarget, "All workers stopped");
}

void ParallelProcessor::pause() {
  log::info(kTarget, "Pausing parallel processing");
  common_->is_paused = true;
  common_->post({ProcessingEvent::Kind::Paused, {}});
}

void ParallelProcessor::resume() {
  log::info(kTarget, "Resuming parallel processing");
  common_->is_paused = false;
  common_->post({ProcessingEvent::Kind::Resumed, {}});
}

ParallelProcessingStatus ParallelProcessor::get_status() const {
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

std::map<std::uint32_t, ChunkResult> ParallelProcessor::completed() const {
  std::shared_lock lock(common_->state_mutex);
  return common_->state.completed;
}

std::map<std::uint32_t, FailedChunk> ParallelProcessor::failed() const {
  std::shared_lock lock(common_->state_mutex);
  return common_->state.failed;
}

ParallelProcessorState::ParallelProcessorState() : ParallelProcessorState(std::make_shared<SystemMonitor>()) {}
ParallelProcessorState::ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor)
    : system_monitor(std::move(monitor)) {}

}  // namespace vl::whisper_engine
