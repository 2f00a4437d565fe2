#include "app/handlers/dictation_settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace vl::dictation {
namespace {

using Hooks = std::shared_ptr<const DictationSettingsHooks>;

bool same_keys_text(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Gives the toggle lock back on every way out of a save.
class ToggleLockHeld {
 public:
  explicit ToggleLockHeld(const DictationSettingsHooks& hooks) : hooks_(hooks) {}
  ~ToggleLockHeld() { hooks_.unlock_toggle(); }
  ToggleLockHeld(const ToggleLockHeld&) = delete;
  ToggleLockHeld& operator=(const ToggleLockHeld&) = delete;

 private:
  const DictationSettingsHooks& hooks_;
};

CommandResult get_settings(CommandContext& context) { return load_dictation_settings(context.app()).to_json(); }

CommandResult save_settings(const DictationSettingsHooks& hooks, CommandContext& context) {
  auto settings = context.arg<DictationSettings>("settingsInput");
  if (!settings) return settings.error();
  if (!hooks.try_lock_toggle()) return fail(kFinishDictatingFirst);
  const ToggleLockHeld held(hooks);
  if (auto refusal = dictation_settings_refusal(*settings, hooks.parses)) return fail(std::string(*refusal));
  if (hooks.take_running && hooks.take_running()) return fail(kFinishDictatingFirst);
  VL_TRY(save_dictation_settings(context.app(), *settings, hooks.parses));
  if (hooks.install_hotkeys) hooks.install_hotkeys(context.app(), *settings);
  return settings->to_json();
}

}  // namespace

std::optional<std::string_view> dictation_settings_refusal(const DictationSettings& settings,
                                                           const HotkeyTextCheck& parses) {
  const std::string& language = settings.language;
  if (language != "auto" && language != "en" && language != "de") return kChooseDictationLanguage;
  if (!is_safe_dictation_shortcut(settings.shortcut, parses)) return kChooseSafeShortcut;
  const std::string_view main = text::trim(settings.shortcut);
  const std::string_view paste = text::trim(settings.pasteLastShortcut);
  const std::string_view edit = text::trim(settings.editShortcut);
  for (const std::string_view extra : {paste, edit}) {
    if (extra.empty()) continue;
    if (!is_safe_dictation_shortcut(extra, parses)) return kChooseSafeShortcut;
    if (is_modifier_only_shortcut(extra)) return kExtraShortcutNeedsKey;
    if (same_keys_text(extra, main)) return kShortcutsMustDiffer;
  }
  if (!paste.empty() && same_keys_text(paste, edit)) return kShortcutsMustDiffer;
  if (settings.engine == SpeechEngine::apple) return kAppleSpeechMacOnly;
  return std::nullopt;
}

std::vector<std::pair<std::string_view, CommandFn>> dictation_settings_commands(Hooks hooks) {
  return {
      {"dictation_get_settings", get_settings},
      {"dictation_save_settings", [hooks](CommandContext& context) { return save_settings(*hooks, context); }},
  };
}

}  // namespace vl::dictation
