#pragma once
// Speaker diarization in the assembly: the service, its model commands and its set-up hooks.
#include <vector>

#include "app/assembly.hpp"

namespace vl::app {

// Builds and registers the DiarizationService (over the assembly's store files), binds the model
// commands and fills the set-up hooks that fix the models folder and restore the engine at start.
// The model executor must exist. Fails only on a binding mistake.
Status wire_diarization(Assembly& assembly, shell::App& app);

// The diarization connections, for Assembly::connections().
void add_diarization_connections(const Assembly& assembly, std::vector<Assembly::Connection>& out);

}  // namespace vl::app
