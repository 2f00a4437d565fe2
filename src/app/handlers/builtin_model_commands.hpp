#pragma once
// The interface's built-in model commands: listing, one model's record and readiness, the model
// summaries should use, the recommendation by memory, and download (with its
// "builtin-ai-download-progress" events), cancel and delete. Each reaches the registered
// ModelManagerState.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "command/command.hpp"
#include "parakeet_engine/download_progress.hpp"

namespace vl::builtin_models {

CommandResult builtin_ai_list_models(CommandContext& context);
CommandResult builtin_ai_get_model_info(CommandContext& context);
CommandResult builtin_ai_is_model_ready(CommandContext& context);
CommandResult builtin_ai_get_available_summary_model(CommandContext& context);
CommandResult builtin_ai_get_recommended_model(CommandContext& context);
// Null once the model is downloaded and checked. Emits "downloading" for each progress report,
// then one "completed", "error" or (stopped by a cancel or the exit) "cancelled".
CommandResult builtin_ai_download_model(CommandContext& context);
// Null. A running download of the model is asked to stop and sends the "cancelled" event once it
// has; with none running the command sends it at once.
CommandResult builtin_ai_cancel_download(CommandContext& context);
CommandResult builtin_ai_delete_model(CommandContext& context);

// The payload of one "builtin-ai-download-progress" event in the "downloading" shape.
nlohmann::json download_progress_payload(const std::string& model, const DownloadProgress& progress);

// The commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> builtin_model_commands();

}  // namespace vl::builtin_models
