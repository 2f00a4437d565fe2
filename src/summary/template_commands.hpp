#pragma once
// The template commands: list, details, full record, validate, save and delete custom templates,
// and the remembered last choice.
#include <string>
#include <string_view>

#include "command/command.hpp"

namespace vl::summary {

// Keeps ASCII letters, digits and "_" and non-ASCII alphabetic or numeric characters; drops the
// rest (so no path separator, dot or space survives).
std::string sanitize_template_id(std::string_view id);

CommandResult api_list_templates(CommandContext& ctx);
CommandResult api_get_template_details(CommandContext& ctx);
CommandResult api_get_full_template(CommandContext& ctx);
CommandResult api_validate_template(CommandContext& ctx);
CommandResult api_save_custom_template(CommandContext& ctx);
CommandResult api_delete_custom_template(CommandContext& ctx);
CommandResult api_get_last_template_id(CommandContext& ctx);
CommandResult api_save_last_template_id(CommandContext& ctx);

}  // namespace vl::summary
