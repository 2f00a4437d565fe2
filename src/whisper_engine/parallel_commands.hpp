#pragma once
// The interface's commands for parallel transcription: creating the processor, the machine's
// resources and limits, the set-up report, cutting samples into chunks, and start, stop, pause,
// resume and status of a run.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace vl::whisper_engine {

// Consecutive chunks of chunk_ms (30 s when none) from the start. Refuses a chunk size below one
// sample instead of looping.
Result<std::vector<AudioChunk>> prepare_chunks(const std::vector<float>& samples, std::uint32_t sample_rate,
                                               std::optional<double> chunk_ms);

// The four-line report of test_parallel_processing_setup.
std::string parallel_setup_report(const std::shared_ptr<SystemMonitor>& monitor);

std::span<const std::pair<std::string_view, CommandFn>> parallel_commands();

}  // namespace vl::whisper_engine
