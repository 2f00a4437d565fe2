#pragma once
// Starting, polling and cancelling a meeting's summary job, and saving an edited summary.
#include "app/command.hpp"

namespace vl::summary {

// The commands reach the registered SummaryService.

// Resets the meeting's row to pending and starts its job on the service's executor. A job that
// cannot be started fails the call and leaves the row 'failed' with the same text, the backup
// restored.
app::CommandResult api_process_transcript(app::CommandContext& ctx);
app::CommandResult api_get_summary(app::CommandContext& ctx);
app::CommandResult api_cancel_summary(app::CommandContext& ctx);
app::CommandResult api_save_meeting_summary(app::CommandContext& ctx);

}  // namespace vl::summary
