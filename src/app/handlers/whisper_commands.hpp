#pragma once
// The Whisper commands of the interface: engine creation, model listing, loading, downloads,
// deletion, transcription, the context bias and the models folder. Each takes the engine of the
// App's WhisperService, answers kNoWhisperService without one and "Whisper engine not
// initialized" while the engine is not made, except where noted in the .cpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "command/command.hpp"

namespace vl::whisper_engine {

class WhisperService;

CommandResult whisper_init_command(CommandContext& context);
CommandResult whisper_get_available_models(CommandContext& context);
CommandResult whisper_load_model(CommandContext& context);
CommandResult whisper_get_current_model(CommandContext& context);
CommandResult whisper_is_model_loaded(CommandContext& context);
CommandResult whisper_has_available_models(CommandContext& context);
CommandResult whisper_validate_model_ready(CommandContext& context);
CommandResult whisper_transcribe_audio(CommandContext& context);
CommandResult whisper_get_models_directory(CommandContext& context);
CommandResult transcription_set_context_bias(CommandContext& context);
CommandResult whisper_delete_corrupted_model(CommandContext& context);
CommandResult open_models_folder(CommandContext& context);
CommandResult whisper_download_model(CommandContext& context);
CommandResult whisper_cancel_download(CommandContext& context);

// Logs the percentage and sends `model-download-progress` to every window.
void emit_whisper_download_progress(shell::App& app, const std::string& model_name, std::uint8_t progress);

// The fourteen Whisper commands by name.
std::span<const std::pair<std::string_view, CommandFn>> engine_commands();
// Those and the parallel-processing commands, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> whisper_commands();

// Start-up: sets the service's models folder (and the process environment whisper.cpp reads) and
// registers the parallel processor's state. Fails only when the application data folder is unknown.
Status setup_whisper_at_startup(shell::App& app, WhisperService& service);

}  // namespace vl::whisper_engine
