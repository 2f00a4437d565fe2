#pragma once
// The onboarding commands of the first-run flow. They work before any database exists, except
// complete_onboarding, which needs the database's state.
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::onboarding {

// The status object, or null when none is stored.
CommandResult get_onboarding_status(CommandContext& context);
// Argument `status`: a status record. Answers null.
CommandResult save_onboarding_status_cmd(CommandContext& context);
// Answers null.
CommandResult reset_onboarding_status_cmd(CommandContext& context);

// Every onboarding command that can run in this build, by name.
std::span<const std::pair<std::string_view, CommandFn>> onboarding_commands();

}  // namespace vl::onboarding
