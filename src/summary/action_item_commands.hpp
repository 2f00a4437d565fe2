#pragma once
// The action-item commands: extract, list per meeting and across meetings, create, update, delete.
#include "command/command.hpp"

namespace vl::summary {

CommandResult api_extract_action_items(CommandContext& ctx);
CommandResult api_get_action_items(CommandContext& ctx);
CommandResult api_get_all_action_items(CommandContext& ctx);
CommandResult api_create_action_item(CommandContext& ctx);
CommandResult api_update_action_item(CommandContext& ctx);
CommandResult api_delete_action_item(CommandContext& ctx);

}  // namespace vl::summary
