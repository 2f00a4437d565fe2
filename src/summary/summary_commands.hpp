#pragma once
// The interface commands of summaries, templates and meeting insights, by name, for the
// dispatcher's table.
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "summary/job_commands.hpp"

namespace vl::summary {

// They reach the registered SummaryService and database state.
std::vector<std::pair<std::string_view, CommandFn>> summary_commands();

}  // namespace vl::summary
