#pragma once
// The Parakeet service's models: whether any is available, and the models folder the set-up step
// stores.
#include "support/result.hpp"

namespace vl::parakeet {

class ParakeetService;

// Whether any Parakeet model is Available; false without an engine. For the tray.
bool has_available_models(const ParakeetService& service);

// Start-up: stores the application data folder's "models" (created when missing) as the service's
// models directory. Fails only when the application data folder is unknown.
Status set_parakeet_models_directory(ParakeetService& service);

}  // namespace vl::parakeet
