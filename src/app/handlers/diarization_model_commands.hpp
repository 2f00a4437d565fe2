#pragma once
// The interface's diarization model commands: listing, download, cancel and delete, loading and
// unloading, the current model, the switch and the engine's creation. Each answers
// kNoDiarizationService without the App's DiarizationService, and the model commands answer
// "Diarization engine not initialized" until the engine exists.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::diarization {

// The commands by name, for the dispatcher's table (diarization_run_for_meeting is not among them).
std::span<const std::pair<std::string_view, CommandFn>> diarization_model_commands();

}  // namespace vl::diarization
