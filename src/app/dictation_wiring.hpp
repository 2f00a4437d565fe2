#pragma once
// Dictation in the assembly: the settings commands and what a save reaches through its hooks.
#include <memory>
#include <mutex>
#include <vector>

#include "app/assembly.hpp"

namespace vl::dictation {
struct DictationSettingsHooks;
}

namespace vl::app {

struct DictationWiring {
  // Held by each start or stop of a take and by a settings save; never waited for by a save.
  std::mutex toggle_lock;
  std::shared_ptr<dictation::DictationSettingsHooks> settings_hooks;
};

// Builds the dictation wiring and binds dictation_get_settings and dictation_save_settings.
// Fails only on a binding mistake.
Status wire_dictation(Assembly& assembly);

// The dictation connections, for Assembly::connections().
void add_dictation_connections(const Assembly& assembly, std::vector<Assembly::Connection>& out);

}  // namespace vl::app
