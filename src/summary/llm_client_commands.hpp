#pragma once
// The language-model provider commands: Ollama's context size, model list, pull and delete, and
// the hosted providers' model lists.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::summary {

// The seven commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> provider_commands();

}  // namespace vl::summary
