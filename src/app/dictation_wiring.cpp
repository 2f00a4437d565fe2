#include "app/dictation_wiring.hpp"

#include "app/handlers/dictation_settings_commands.hpp"

namespace vl::app {

Status wire_dictation(Assembly& a) {
  a.dictation = std::make_shared<DictationWiring>();
  auto hooks = std::make_shared<dictation::DictationSettingsHooks>();
  hooks->parses = dictation::parses_as_hotkey_text;
  // The wiring outlives every command: the task pool is stopped before the assembly goes.
  DictationWiring& wiring = *a.dictation;
  hooks->try_lock_toggle = [&wiring] { return wiring.toggle_lock.try_lock(); };
  hooks->unlock_toggle = [&wiring] { wiring.toggle_lock.unlock(); };
  // take_running and install_hotkeys are connected with the dictation session and the hotkey
  // thread; until then no take can run and there are no shortcuts to install.
  a.dictation->settings_hooks = hooks;
  for (const auto& [name, fn] : dictation::dictation_settings_commands(hooks)) VL_TRY(a.commands.bind(name, fn));
  return ok();
}

void add_dictation_connections(const Assembly& a, std::vector<Assembly::Connection>& out) {
  out.push_back({"dictation", a.dictation != nullptr});
  if (!a.dictation || !a.dictation->settings_hooks) return;
  const dictation::DictationSettingsHooks& h = *a.dictation->settings_hooks;
  out.push_back({"dictation.parses", static_cast<bool>(h.parses)});
  out.push_back({"dictation.try_lock_toggle", static_cast<bool>(h.try_lock_toggle)});
  out.push_back({"dictation.unlock_toggle", static_cast<bool>(h.unlock_toggle)});
  out.push_back({"dictation.take_running", static_cast<bool>(h.take_running)});
  out.push_back({"dictation.install_hotkeys", static_cast<bool>(h.install_hotkeys)});
}

}  // namespace vl::app
