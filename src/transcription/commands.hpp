#pragma once
// The transcription commands of the interface.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::transcription {

// `set_language_preference` and `get_transcription_status`, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> transcription_commands();

}  // namespace vl::transcription
