#pragma once
// Preparing a parallel transcription: the samples cut into chunks, and whether this machine can
// run one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace vl::whisper_engine {

// Consecutive chunks of chunk_ms (30 s when none) from the start. Refuses a chunk size below one
// sample instead of looping.
Result<std::vector<AudioChunk>> prepare_chunks(const std::vector<float>& samples, std::uint32_t sample_rate,
                                               std::optional<double> chunk_ms);

// The four-line report of test_parallel_processing_setup.
std::string parallel_setup_report(const std::shared_ptr<SystemMonitor>& monitor);

}  // namespace vl::whisper_engine
