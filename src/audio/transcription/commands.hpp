#pragma once
// The transcription commands of the interface, and the start-up wiring that lets the engines
// read the language preference and feed the recording vocabulary.
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::transcription {

// `set_language_preference` and `get_transcription_status`, for the dispatcher's table.
std::span<const std::pair<std::string_view, app::CommandFn>> transcription_commands();

// Installs this module's vocabulary corrections into the Parakeet engine's seam. Call once at
// start-up.
void install_transcription_neighbours();

}  // namespace vl::transcription
