#include "audio/pipeline/batch_processor.hpp"

#include <mutex>

namespace vl::audio {

BatchStatistics batch_statistics(const std::vector<ChunkMetrics>& batch) {
  BatchStatistics s;
  if (batch.empty()) return s;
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

BatchProcessor::BatchProcessor(std::size_t batch_size, rt::Clock::Duration interval, rt::Clock& clock,
                               Processor processor) {
  loop_ = std::jthread([channel = channel_, results = results_, batch_size, interval, &clock,
                        processor = std::move(processor)] {
    std::vector<ChunkMetrics> batch;
    batch.reserve(batch_size);
    auto last_flush = clock.now();
    auto process = [&] {
      BatchStatistics stats = processor(batch);
      batch.clear();
      std::unique_lock lock(results->mutex);
      results->list.push_back(stats);
      last_flush = clock.now();
    };
    for (;;) {
      auto got = channel->receive_for(interval, clock);
      if (got) {
        batch.push_back(std::move(*got.value));
        if (batch.size() >= batch_size) process();
      } else if (got.timed_out()) {
        if (!batch.empty() && clock.now() - last_flush >= interval) process();
      } else {
        if (!batch.empty()) process();
        return;
      }
    }
  });
}

BatchProcessor::~BatchProcessor() { close(); }

void BatchProcessor::close() {
  channel_->close();
  if (loop_.joinable()) loop_.join();
}

std::vector<BatchStatistics> BatchProcessor::results() const {
  std::shared_lock lock(results_->mutex);
  return results_->list;
}

}  // namespace vl::audio
