#pragma once
// The settings page's commands on the summary model: provider, model and keys, the summary
// language, OpenRouter's model list and the custom OpenAI-compatible endpoint with its
// connection test.
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::summary {

// By name, for the dispatcher's table. They reach the registered database state and
// SummaryService; the model list and the connection test reach the network and belong on the
// executor for model work.
std::vector<std::pair<std::string_view, CommandFn>> summary_settings_commands();

}  // namespace vl::summary
