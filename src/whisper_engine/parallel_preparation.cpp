/*
 * Cuts samples into consecutive timed chunks and writes a readable report on whether a parallel
 * run could start here. The two functions share no state and may be called in either order.
 */
#include "whisper_engine/parallel_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vl::whisper_engine {

Result<std::vector<AudioChunk>> prepare_chunks(const std::vector<float>& samples, std::uint32_t sample_rate,
                                               std::optional<double> chunk_ms) {
  const double duration = chunk_ms.value_or(30000.0);
  // Fractions of a sample are cut off: 0.05 ms at 16000 Hz is 0.8 samples, which becomes 0.
  const double per_chunk_f = duration * sample_rate / 1000.0;
  std::uint64_t per_chunk = 0;
  if (per_chunk_f >= 18446744073709551615.0) per_chunk = std::numeric_limits<std::uint64_t>::max();
  else if (per_chunk_f > 0) per_chunk = static_cast<std::uint64_t>(per_chunk_f);
  // A step of 0 would never advance start, and the loop below would not end.
  if (per_chunk == 0) return fail("Chunk duration and sample rate give less than one sample per chunk");
  std::vector<AudioChunk> chunks;
  for (std::uint64_t start = 0, i = 0; start < samples.size(); start += per_chunk, ++i) {
    const std::uint64_t end = std::min<std::uint64_t>(samples.size(), start + std::min<std::uint64_t>(per_chunk, samples.size()));
    std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(start),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
    // Measured from the samples really copied, so a short last piece reports its true length: 8000
    // samples at 16000 Hz give 500 ms.
    const double length_ms = static_cast<double>(piece.size()) / sample_rate * 1000.0;
    chunks.push_back(AudioChunk{static_cast<std::uint32_t>(i), std::move(piece), sample_rate,
                                static_cast<double>(i) * duration, length_ms});
    if (end == samples.size()) break;
  }
  return chunks;
}

std::string parallel_setup_report(const std::shared_ptr<SystemMonitor>& monitor) {
  std::string out;
  if (auto r = monitor->get_current_resources())
    out += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent,
                       r->memory_used_percent, r->cpu_cores);
  else
    out += fmt::format("❌ System monitoring failed: {}\n", r.error_text());
  // The check result stays in scope through the whole chain, so the three outcomes (check failed,
  // clear, violated) are told apart from one call.
  if (auto s = monitor->check_resource_constraints(); !s)
    out += fmt::format("❌ Resource constraint check failed: {}\n", s.error_text());
  else if (s->can_proceed)
    out += "✅ Resource constraints: All clear\n";
  else
    out += fmt::format("⚠️ Resource constraints: {}\n", s->violation_reason().value_or("Unknown constraint"));
  if (auto n = monitor->calculate_optimal_workers())
    out += fmt::format("✅ Safe worker count: {}\n", *n);
  else
    out += fmt::format("❌ Worker calculation failed: {}\n", n.error_text());
  // The trial processor lives only until the end of this if statement and never enters a state
  // slot.
  if (auto trial = ParallelProcessor::create(ProcessingConfig{}, monitor))
    out += "✅ Parallel processor: Can be initialized\n";
  else
    out += fmt::format("❌ Parallel processor initialization failed: {}\n", trial.error_text());
  return out;
}

}  // namespace vl::whisper_engine
