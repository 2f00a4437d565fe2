#pragma once
// Starting, polling and cancelling a meeting's summary job, and saving an edited summary.
#include "app/command.hpp"

namespace vl::summary {

app::CommandResult api_process_transcript(app::CommandContext& ctx);
app::CommandResult api_get_summary(app::CommandContext& ctx);
app::CommandResult api_cancel_summary(app::CommandContext& ctx);
app::CommandResult api_save_meeting_summary(app::CommandContext& ctx);

}  // namespace vl::summary
