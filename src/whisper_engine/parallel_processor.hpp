#pragma once
// Transcribes a list of audio chunks with up to four Whisper workers at once, each with an engine
// and a model of its own, retrying failed chunks, paused and resumed by a resource watcher.
// Driven only through its commands; results stay inside and are read through get_status().
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/locked.hpp"
#include "support/result.hpp"
#include "whisper_engine/system_monitor.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {

struct AudioChunk {
  std::uint32_t id = 0;
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double start_time_ms = 0;
  double duration_ms = 0;

  // An object with the five keys (others ignored) or an array of the five values.
  static Result<AudioChunk> from_json(const nlohmann::json& j);
};
nlohmann::ordered_json to_json(const AudioChunk& c);

struct ProcessingConfig {
  std::uint64_t max_workers = 2;
  std::uint64_t memory_budget_mb = 512;
  std::uint64_t resource_check_interval_ms = 10000;
  std::uint32_t max_retries = 3;
  // The folder every worker's engine loads its model from; none is the engine's fallback folder.
  std::optional<std::filesystem::path> models_dir;
  // The language each chunk is decoded in, asked per chunk; empty reads as "auto".
  std::function<std::optional<std::string>()> language_preference;
};

struct ChunkResult {
  std::uint32_t chunk_id = 0;
  std::string text;
  double start_time_ms = 0;
  std::uint64_t processing_time_ms = 0;
  std::string model_name;
};

struct FailedChunk {
  std::uint32_t chunk_id = 0;
  std::string error;
  std::uint32_t retry_count = 0;
  bool will_retry = false;
};

struct ProcessingEvent {
  enum class Kind { ChunkCompleted, ChunkFailed, WorkerStarted, WorkerStopped, ResourceConstraint, Paused, Resumed };
  Kind kind;
  std::variant<std::monostate, ChunkResult, FailedChunk, std::uint32_t, std::string> payload;
};
using EventChannel = rt::Channel<ProcessingEvent>;

struct ParallelProcessingStatus {
  std::uint64_t total_chunks = 0, pending_chunks = 0, processing_chunks = 0, completed_chunks = 0,
                failed_chunks = 0, retry_queue_size = 0;
  bool is_paused = false, is_stopped = false;
};
nlohmann::ordered_json to_json(const ParallelProcessingStatus& s);

struct ProcessingState {
  std::vector<AudioChunk> pending;
  std::vector<std::pair<AudioChunk, std::uint32_t>> retry_queue;
  std::map<std::uint32_t, AudioChunk> processing;
  std::map<std::uint32_t, ChunkResult> completed;
  std::map<std::uint32_t, FailedChunk> failed;
};

class ParallelProcessor {
 public:
  // At most 4 workers. The returned channel is the receiving end of the processor's notices;
  // close it to drop them. Every wait, pause and time limit runs on `clock`.
  static Result<std::pair<std::unique_ptr<ParallelProcessor>, std::shared_ptr<EventChannel>>> create(
      const ProcessingConfig& config, std::shared_ptr<SystemMonitor> monitor, rt::Clock& clock = rt::default_clock());
  // Asks every worker and watcher it started to end and joins them: a running decode is aborted.
  ~ParallelProcessor();
  ParallelProcessor(const ParallelProcessor&) = delete;
  ParallelProcessor& operator=(const ParallelProcessor&) = delete;

  // Checks the resources, replaces the chunks and starts min(max_workers, safe count) workers and
  // a resource watcher. Answers as soon as the workers exist. Threads of an earlier start that
  // was not stopped go on beside the new ones; those that have ended are joined here.
  Status start_processing(std::vector<AudioChunk> chunks, const std::string& model_name);
  // Sets the stopped flag and asks every worker and watcher to end, without waiting for them. A
  // decode under way is aborted at its next step and its chunk goes back where it was taken from.
  // The threads are joined by the next start or by the destructor.
  void stop();
  void pause();
  void resume();
  ParallelProcessingStatus get_status() const;
  // Workers started and not yet ended, whether or not they hold a permit.
  std::size_t running_workers() const;

  std::uint64_t max_workers() const { return max_workers_; }
  std::map<std::uint32_t, ChunkResult> completed() const;
  std::map<std::uint32_t, FailedChunk> failed() const;

  struct Common;  // what the workers and the watcher share with the processor

 private:
  ParallelProcessor() = default;
  struct WorkerHandle {
    std::shared_ptr<rt::Locked<std::shared_ptr<WhisperEngine>>> engine;
    std::uint32_t worker_id = 0;
  };
  struct OwnedThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  void join_ended_threads();

  std::vector<WorkerHandle> workers_;
  std::uint64_t max_workers_ = 0;
  std::uint64_t memory_budget_mb_ = 0;
  std::uint64_t resource_check_interval_ms_ = 0;
  std::uint32_t max_retries_ = 0;
  std::shared_ptr<SystemMonitor> monitor_;
  std::shared_ptr<Common> common_;
  // Workers and watchers of every start not yet joined; touched only by the processor's own calls.
  std::vector<OwnedThread> threads_;
};

// The registered state: the processor slot and the process's one monitor. Destroying it stops
// and joins every processor it holds.
struct ParallelProcessorState {
  ParallelProcessorState();
  explicit ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor);

  // Puts `next` into the slot; call with slot_mutex held for writing. The processor it replaces
  // is kept running in `retired`, since replacing does not stop a run. Returns the retired ones
  // whose workers have all ended, stopped, for the caller to release after unlocking: releasing
  // joins their watchers.
  std::vector<std::unique_ptr<ParallelProcessor>> replace_processor(std::unique_ptr<ParallelProcessor> next);

  mutable std::shared_mutex slot_mutex;
  std::unique_ptr<ParallelProcessor> processor;
  std::vector<std::unique_ptr<ParallelProcessor>> retired;
  std::shared_ptr<SystemMonitor> system_monitor;
};

}  // namespace vl::whisper_engine
