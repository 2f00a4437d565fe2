#pragma once
// The Parakeet service's models: the readiness step a recording start runs, whether any model is
// there, and the models folder the set-up step stores.
#include <string>

#include "support/result.hpp"
#include "whisper_engine/model_readiness.hpp"

namespace vl::shell {
class App;
}

namespace vl::parakeet {

class ParakeetService;

// The same readiness step for the Parakeet engine: the configured model when Available, else the
// first Available Int8 model, else the first Available one.
Result<std::string> ensure_parakeet_model_ready(ParakeetService& service, shell::App& app,
                                                const whisper_engine::ConfiguredModel& configured_model);

// Whether any Parakeet model is Available; false without an engine. For the tray.
bool has_available_models(const ParakeetService& service);

// Start-up: stores the application data folder's "models" (created when missing) as the service's
// models directory. Fails only when the application data folder is unknown.
Status set_parakeet_models_directory(ParakeetService& service);

}  // namespace vl::parakeet
