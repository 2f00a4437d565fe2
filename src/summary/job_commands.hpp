#pragma once
// Starting, polling and cancelling a meeting's summary job, and saving an edited summary.
#include <functional>

#include "app/command.hpp"

namespace vl::summary {

// Starts a task away from the threads that answer commands; false when it will not run.
using Spawner = std::function<bool(std::function<void()>)>;

// Resets the meeting's row to pending and starts its job through `spawn`. A job that cannot be
// started fails the call and leaves the row 'failed' with the same text, the backup restored.
app::CommandResult api_process_transcript(app::CommandContext& ctx, const Spawner& spawn);
app::CommandResult api_get_summary(app::CommandContext& ctx);
app::CommandResult api_cancel_summary(app::CommandContext& ctx);
app::CommandResult api_save_meeting_summary(app::CommandContext& ctx);

}  // namespace vl::summary
