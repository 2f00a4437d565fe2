#pragma once
// Starting, polling and cancelling a meeting's summary job, and saving an edited summary.
#include "command/command.hpp"

namespace vl::summary {

// The commands reach the registered SummaryService.

// Resets the meeting's row to pending and starts its job on the service's executor. A job that
// cannot be started fails the call and leaves the row 'failed' with the same text, the backup
// restored.
CommandResult api_process_transcript(CommandContext& ctx);
CommandResult api_get_summary(CommandContext& ctx);
CommandResult api_cancel_summary(CommandContext& ctx);
CommandResult api_save_meeting_summary(CommandContext& ctx);

}  // namespace vl::summary
