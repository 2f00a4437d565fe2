/*
 * Holds one call's arguments for a command body: the argument readers look values up by key, and a
 * refusal becomes one readable text naming the command.
 */
#include "command/command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vl {

CommandContext::CommandContext(shell::App& app, std::string command, nlohmann::json args, std::string window,
                               std::shared_ptr<const std::string> text)
    : app_(app),
      command_(std::move(command)),
      args_(std::make_unique<const nlohmann::json>(std::move(args))),
      window_(std::move(window)),
      text_(std::move(text)) {}

CommandContext::~CommandContext() = default;

// The pointer leads into args_, which is never replaced, so it stays valid as long as the context.
const nlohmann::json* CommandContext::find(std::string_view key) const {
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

const nlohmann::json* CommandContext::find_non_null(std::string_view key) const {
  const nlohmann::json* found = find(key);
  return found && !found->is_null() ? found : nullptr;
}

// For key "name" of command "save" the text is "invalid args `name` for command `save`: missing
// field `name`".
Error CommandContext::missing(std::string_view key) const {
  return invalid(key, fmt::format("missing field `{}`", key));
}

Error CommandContext::invalid(std::string_view key, const std::string& reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Error CommandContext::state_refusal(std::string_view parameter) const {
  return Error(fmt::format("The state `{}` of command `{}` is not registered yet", parameter, command_));
}

}  // namespace vl
