/*
 * Gathers metrics records on a background thread and reduces them to one statistics record per
 * batch. Senders append to an inbox under its lock; the loop takes records out under the same
 * lock, runs the processor without it, and stores each result under a second lock. Closing sets a
 * flag, wakes the loop and joins it once the pending records are processed.
 */
#include "audio/pipeline/batch_processor.hpp"

#include <algorithm>
#include <mutex>

namespace vl::audio {

BatchStatistics batch_statistics(const std::vector<ChunkMetrics>& batch) {
  BatchStatistics s;
  if (batch.empty()) return s;
  // Fifty records 10 ms apart span 490 ms, hence about 102 chunks per second. A single record, or
  // times running backwards, gives zero elapsed and a rate of 0 instead of a division by zero.
  const auto elapsed = batch.back().received_at - batch.front().received_at;
  s.elapsed = elapsed > rt::Clock::Duration::zero() ? elapsed : rt::Clock::Duration::zero();
  s.chunk_count = batch.size();
  float mean_abs = 0.0f;
  for (const ChunkMetrics& m : batch) {
    s.total_samples += m.sample_count;
    s.total_duration_ms += m.duration_ms;
    mean_abs += m.mean_abs_amplitude;
  }
  const double seconds = std::chrono::duration<double>(s.elapsed).count();
  s.chunks_per_second = seconds > 0.0 ? static_cast<double>(batch.size()) / seconds : 0.0;
  s.average_mean_abs = mean_abs / static_cast<float>(batch.size());
  return s;
}

// The clock is captured by reference and must outlive the loop. Everything else the thread uses is
// its own copy or a shared pointer, so it never touches this object.
BatchProcessor::BatchProcessor(std::size_t batch_size, rt::Clock::Duration interval, rt::Clock& clock,
                               Processor processor)
    : batch_size_(batch_size == 0 ? 1 : batch_size) {
  // Two records arrive every 10 ms while recording: waking for each would cost more than the
  // statistics, so the loop wakes for a full batch, a close or the end of an interval.
  loop_ = std::jthread([inbox = inbox_, results = results_, batch_size = batch_size_, interval, &clock,
                        processor = std::move(processor)] {
    auto last_flush = clock.now();
    auto process = [&](std::vector<ChunkMetrics>& records) {
      // On close, 120 records with a batch size of 50 become batches of 50, 50 and 20.
      for (std::size_t at = 0; at < records.size(); at += batch_size) {
        const auto end = records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), at + batch_size));
        BatchStatistics stats = processor(std::vector<ChunkMetrics>(records.begin() + static_cast<std::ptrdiff_t>(at), end));
        std::unique_lock lock(results->mutex);
        results->list.push_back(stats);
      }
      last_flush = clock.now();
    };
    std::unique_lock lock(inbox->mutex);
    for (;;) {
      // Sends short of a full batch do not wake the loop, so comparing this count after a timeout
      // shows whether the interval was quiet. If records trickled in, they stay pending.
      const std::uint64_t seen = inbox->received;
      const bool woken = clock.wait_until(lock, inbox->ready, clock.deadline_after(interval),
                                          [&] { return inbox->pending.size() >= batch_size || inbox->closed; });
      std::vector<ChunkMetrics> taken;
      if (inbox->closed) {
        taken.swap(inbox->pending);
      } else if (woken) {
        // Full batches only; the rest waits for more records or a quiet interval.
        const std::size_t full = inbox->pending.size() / batch_size * batch_size;
        taken.assign(inbox->pending.begin(), inbox->pending.begin() + static_cast<std::ptrdiff_t>(full));
        inbox->pending.erase(inbox->pending.begin(), inbox->pending.begin() + static_cast<std::ptrdiff_t>(full));
      } else if (inbox->received == seen && !inbox->pending.empty() && clock.now() - last_flush >= interval) {
        taken.swap(inbox->pending);
      }
      // Read under the same lock as the records taken. A close that arrives during processing is
      // seen on the next round, which takes what was queued meanwhile.
      const bool closed = inbox->closed;
      if (!taken.empty()) {
        lock.unlock();
        process(taken);
        lock.lock();
      }
      if (closed) return;
    }
  });
}

void BatchProcessor::send(ChunkMetrics metrics) {
  std::unique_lock lock(inbox_->mutex);
  if (inbox_->closed) return;
  inbox_->pending.push_back(std::move(metrics));
  ++inbox_->received;
  // Equality gives one wake-up as the batch fills. Later sends need none, because the loop's
  // condition accepts larger counts and is checked before it sleeps.
  if (inbox_->pending.size() == batch_size_) {
    lock.unlock();
    inbox_->ready.notify_one();
  }
}

BatchProcessor::~BatchProcessor() { close(); }

void BatchProcessor::close() {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
  }
  inbox_->ready.notify_one();
  // The joinable check lets the destructor follow an explicit close.
  if (loop_.joinable()) loop_.join();
}

std::vector<BatchStatistics> BatchProcessor::results() const {
  std::shared_lock lock(results_->mutex);
  return results_->list;
}

}  // namespace vl::audio
