#pragma once
// The template commands: list, details, full record, validate, save and delete custom templates,
// and the remembered last choice.
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace vl::summary {

// Keeps ASCII letters, digits and "_" and non-ASCII alphabetic or numeric characters; drops the
// rest (so no path separator, dot or space survives).
std::string sanitize_template_id(std::string_view id);

app::CommandResult api_list_templates(app::CommandContext& ctx);
app::CommandResult api_get_template_details(app::CommandContext& ctx);
app::CommandResult api_get_full_template(app::CommandContext& ctx);
app::CommandResult api_validate_template(app::CommandContext& ctx);
app::CommandResult api_save_custom_template(app::CommandContext& ctx);
app::CommandResult api_delete_custom_template(app::CommandContext& ctx);
app::CommandResult api_get_last_template_id(app::CommandContext& ctx);
app::CommandResult api_save_last_template_id(app::CommandContext& ctx);

}  // namespace vl::summary
