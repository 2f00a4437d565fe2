#pragma once
// The Whisper commands of the interface: engine creation, model listing, loading, downloads,
// deletion, transcription, the context bias and the models folder. Each takes the engine of the
// App's WhisperService, answers kNoWhisperService without one and "Whisper engine not
// initialized" while the engine is not made, except where noted in the .cpp.
#include <cstdint>
#include <functional>
#include <optional>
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

// Sends `model-loading-status` {"message", "stage"} to every window; a failed send is ignored.
void emit_model_loading_status(shell::App& app, const std::string& stage, const std::string& message);

// The model the saved transcription settings name for this engine, or none; read lazily.
using ConfiguredModel = std::function<std::optional<std::string>()>;

// Before a recording: makes sure the service's engine has a model loaded and returns its name. A
// loaded model with a name is kept whatever is configured; otherwise the configured model when
// it is Available, else the first Available one is loaded, with `model-loading-status` "checking",
// "loading", "ready". Fails with one text for the user. Blocks for the load.
Result<std::string> ensure_whisper_model_ready(WhisperService& service, shell::App& app,
                                               const ConfiguredModel& configured_model);

// The fourteen Whisper commands by name.
std::span<const std::pair<std::string_view, CommandFn>> engine_commands();
// Those and the parallel-processing commands, for the dispatcher's table.
std::span<const std::pair<std::string_view, CommandFn>> whisper_commands();

// Start-up: sets the service's models folder (and the process environment whisper.cpp reads) and
// registers the parallel processor's state. Fails only when the application data folder is unknown.
Status setup_whisper_at_startup(shell::App& app, WhisperService& service);

}  // namespace vl::whisper_engine
