#pragma once
// The interface's Parakeet commands: engine creation, model listing and readiness, loading with
// events, transcription, the models folder, and the model downloads with progress events. Every
// command answers kNoParakeetService when the App has no ParakeetService, and every one except
// parakeet_init, parakeet_has_available_models and open_parakeet_models_folder answers
// "Parakeet engine not initialized" while the service has no engine yet.
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "command/command.hpp"
#include "parakeet_engine/download_progress.hpp"

namespace vl::parakeet {

class ParakeetEngine;
class ParakeetService;

// The engine of the App's service, or the error text the commands answer.
Result<std::shared_ptr<ParakeetEngine>> engine_of(CommandContext& context);

CommandResult parakeet_init_command(CommandContext& context);
CommandResult parakeet_get_available_models(CommandContext& context);
CommandResult parakeet_has_available_models(CommandContext& context);
CommandResult parakeet_validate_model_ready(CommandContext& context);
CommandResult parakeet_load_model(CommandContext& context);
CommandResult parakeet_is_model_loaded(CommandContext& context);
CommandResult parakeet_get_current_model(CommandContext& context);
CommandResult parakeet_transcribe_audio(CommandContext& context);
CommandResult parakeet_get_models_directory(CommandContext& context);
CommandResult open_parakeet_models_folder(CommandContext& context);
CommandResult parakeet_download_model(CommandContext& context);
CommandResult parakeet_retry_download(CommandContext& context);
CommandResult parakeet_cancel_download(CommandContext& context);
CommandResult parakeet_delete_corrupted_model(CommandContext& context);

// Whether any Parakeet model is Available; false without an engine. For the tray.
bool has_available_models(const ParakeetService& service);

// The progress callback of one download: logs and emits `parakeet-model-download-progress`.
DownloadProgressCallback emit_parakeet_download_progress(shell::App& app, std::string model_name);

// The commands by name, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> parakeet_commands();

// Start-up: stores the application data folder's "models" (created when missing) as the service's
// models directory. Fails only when the application data folder is unknown.
Status set_parakeet_models_directory(ParakeetService& service);

}  // namespace vl::parakeet
