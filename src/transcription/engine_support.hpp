#pragma once
// What the engine set-up steps share: the database state, the settings read with its fallback,
// the connected local engines and the model-loading events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transcription/transcript_config.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}
namespace vl::database {
struct AppState;
}
namespace vl::speech {
class LocalEngine;
}

namespace vl::transcription {

inline constexpr const char* kEngineTarget = "app_lib::audio::transcription::engine";

// The registered database state, or the error a recording start shows before the database exists.
Result<std::shared_ptr<database::AppState>> database_state(shell::App& app);

// The stored settings; an unreadable configuration is logged at warn and read as the defaults.
TranscriptConfig config_or_default(const database::AppState& state);

// The stored custom endpoint settings, or "Failed to load custom transcription endpoint: {}" /
// "No custom transcription endpoint configured. Add one in Settings → Transcription.".
Result<database::CustomTranscriptConfig> load_custom_endpoint(const database::AppState& state);

// The configuration's model when its provider is exactly `provider` and the model is not empty;
// none otherwise, also when the configuration cannot be read.
std::optional<std::string> configured_model_for(const database::AppState& state, std::string_view provider);

// The local engine the App's transcription service was connected to, or the text a recording
// start shows without one: "Whisper transcription is not available in this build" and
// "Parakeet transcription is not available in this build".
Result<std::shared_ptr<speech::LocalEngine>> connected_whisper(shell::App& app);
Result<std::shared_ptr<speech::LocalEngine>> connected_parakeet(shell::App& app);

// Sends `model-loading-status` {"message", "stage"} to every window.
void emit_model_loading_status(shell::App& app, const std::string& stage, const std::string& message);

// The model the saved transcription settings name for an engine, or none; read lazily.
using ConfiguredModel = std::function<std::optional<std::string>()>;

}  // namespace vl::transcription
