#pragma once
// The action-item commands: extract, list per meeting and across meetings, create, update, delete.
#include "app/command.hpp"

namespace vl::summary {

app::CommandResult api_extract_action_items(app::CommandContext& ctx);
app::CommandResult api_get_action_items(app::CommandContext& ctx);
app::CommandResult api_get_all_action_items(app::CommandContext& ctx);
app::CommandResult api_create_action_item(app::CommandContext& ctx);
app::CommandResult api_update_action_item(app::CommandContext& ctx);
app::CommandResult api_delete_action_item(app::CommandContext& ctx);

}  // namespace vl::summary
