#pragma once
// Collects the pipeline's per-chunk metrics in the background into batches and keeps one
// statistics record per batch, for diagnostics.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"

namespace vl::audio {

struct ChunkMetrics {
  rt::Clock::TimePoint received_at;
  std::uint64_t chunk_id = 0;
  std::uint64_t sample_count = 0;
  double duration_ms = 0.0;
  float mean_abs_amplitude = 0.0f;
};

struct BatchStatistics {
  rt::Clock::Duration elapsed{};
  std::uint64_t chunk_count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;
  float average_mean_abs = 0.0f;
};

// The statistics of one batch in arrival order; all zero for an empty batch.
BatchStatistics batch_statistics(const std::vector<ChunkMetrics>& batch);

class BatchProcessor {
 public:
  using Processor = std::function<BatchStatistics(const std::vector<ChunkMetrics>&)>;

  // Starts the batch loop on its own thread: a batch is processed when it is full, or when
  // `interval` passed with no record and since the last processing, or when the batcher closes.
  explicit BatchProcessor(std::size_t batch_size = 50, rt::Clock::Duration interval = std::chrono::seconds(5),
                          rt::Clock& clock = rt::default_clock(), Processor processor = batch_statistics);
  // Closes the input; the loop processes what is left and ends.
  ~BatchProcessor();
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Never waits, and wakes the loop only for a full batch; a record sent after close is dropped.
  void send(ChunkMetrics metrics);
  // A copy of the statistics so far. Safe from any thread.
  std::vector<BatchStatistics> results() const;
  // Ends the loop after it processed what is queued (the destructor does the same).
  void close();

 private:
  struct Results {
    mutable std::shared_mutex mutex;
    std::vector<BatchStatistics> list;
  };
  // Records wait here for the loop, which takes them a batch at a time.
  struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<ChunkMetrics> pending;
    std::uint64_t received = 0;  // records ever sent, to tell a quiet interval
    bool closed = false;
  };
  std::size_t batch_size_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
  std::jthread loop_;
};

}  // namespace vl::audio
