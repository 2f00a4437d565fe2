#pragma once
// The interface commands of summaries, templates and meeting insights, by name, for the
// dispatcher's table.
#include <span>
#include <string_view>
#include <utility>

#include "app/command.hpp"

namespace vl::summary {

std::span<const std::pair<std::string_view, app::CommandFn>> summary_commands();

}  // namespace vl::summary
