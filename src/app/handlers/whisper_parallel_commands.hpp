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
#include "whisper_engine/parallel_preparation.hpp"

namespace vl::whisper_engine {

std::span<const std::pair<std::string_view, CommandFn>> parallel_commands();

}  // namespace vl::whisper_engine
