#pragma once
// The model-readiness step a recording start runs on the Whisper engine, and the model-loading
// events both engines send.
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::whisper_engine {

class WhisperService;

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

}  // namespace vl::whisper_engine
