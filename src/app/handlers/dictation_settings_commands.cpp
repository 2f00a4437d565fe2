/*
 * Checks and stores the dictation preferences and forwards the shortcut commands to the hooks. A
 * save takes the toggle lock, validates the settings, makes sure no take is running, stores them
 * and then installs the hotkeys, keeping the lock throughout. Hooks that may be empty are tested
 * before being called; the lock pair and the parser are called directly and must be set. Both
 * command tables work on a shared, read-only hooks object.
 */
#include "app/handlers/dictation_settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

using Hooks = std::shared_ptr<const DictationSettingsHooks>;

// Ignores ASCII case, so "Alt+V" and "alt+v" count as the same keys.
bool same_keys_text(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Gives the toggle lock back on every way out of a save.
class ToggleLockHeld {
 public:
  // Create this only after try_lock_toggle has returned true: the destructor unlocks without
  // checking.
  explicit ToggleLockHeld(const DictationSettingsHooks& hooks) : hooks_(hooks) {}
  ~ToggleLockHeld() { hooks_.unlock_toggle(); }
  // A copy would give the same lock back a second time.
  ToggleLockHeld(const ToggleLockHeld&) = delete;
  ToggleLockHeld& operator=(const ToggleLockHeld&) = delete;

 private:
  // Held by reference, so the hooks must outlive the guard.
  const DictationSettingsHooks& hooks_;
};

CommandResult get_settings(CommandContext& context) { return load_dictation_settings(context.app()).to_json(); }

CommandResult save_settings(const DictationSettingsHooks& hooks, CommandContext& context) {
  auto settings = context.arg<DictationSettings>("settingsInput");
  if (!settings) return settings.error();
  if (!hooks.try_lock_toggle()) return fail(kFinishDictatingFirst);
  // Stands directly after the lock is taken, so that the refusals below release it too.
  const ToggleLockHeld held(hooks);
  if (auto refusal = dictation_settings_refusal(*settings, hooks.parses)) return fail(std::string(*refusal));
  if (hooks.take_running && hooks.take_running()) return fail(kFinishDictatingFirst);
  VL_TRY(save_dictation_settings(context.app(), *settings, hooks.parses));
  // Runs after the save, so the installed shortcuts match the stored settings.
  if (hooks.install_hotkeys) hooks.install_hotkeys(context.app(), *settings);
  return settings->to_json();
}

// Answers null even when it does nothing because a take is running or the toggle lock is held, so
// the caller cannot tell these cases from a resumed shortcut.
CommandResult resume_shortcut(const DictationSettingsHooks& hooks, CommandContext& context) {
  if (hooks.take_running && hooks.take_running()) return nullptr;
  if (!hooks.try_lock_toggle()) return nullptr;
  hooks.unlock_toggle();
  if (hooks.install_hotkeys) hooks.install_hotkeys(context.app(), load_dictation_settings(context.app()));
  return nullptr;
}

CommandResult suspend_shortcut(const DictationSettingsHooks& hooks) {
  // An empty hook is an error here, whereas the toggle and cancel commands quietly answer null
  // without theirs.
  if (!hooks.suspend_hotkeys) return fail("Dictation hotkey backend is not running");
  VL_TRY(hooks.suspend_hotkeys());
  log::debug("app_lib::dictation::commands", "Dictation: hotkey suspended for recording");
  return nullptr;
}

}  // namespace

std::optional<std::string_view> dictation_settings_refusal(const DictationSettings& settings,
                                                           const HotkeyTextCheck& parses) {
  const std::string& language = settings.language;
  // The match is exact and case-sensitive: "en" passes, "EN" is refused.
  if (language != "auto" && language != "en" && language != "de") return kChooseDictationLanguage;
  if (!is_safe_dictation_shortcut(settings.shortcut, parses)) return kChooseSafeShortcut;
  const std::string_view main = text::trim(settings.shortcut);
  const std::string_view paste = text::trim(settings.pasteLastShortcut);
  const std::string_view edit = text::trim(settings.editShortcut);
  for (const std::string_view extra : {paste, edit}) {
    // An extra shortcut that is blank after trimming counts as not set and skips the checks.
    if (extra.empty()) continue;
    if (!is_safe_dictation_shortcut(extra, parses)) return kChooseSafeShortcut;
    // This rule applies to the two extras; the main shortcut is not tested for it.
    if (is_modifier_only_shortcut(extra)) return kExtraShortcutNeedsKey;
    if (same_keys_text(extra, main)) return kShortcutsMustDiffer;
  }
  // The loop compares each extra with the main shortcut, so the two extras are compared here.
  // Without the emptiness test, two unset extras would be equal and refused.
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

// With an empty hook, toggle and cancel do nothing, and the two state queries answer false. The
// permission commands use no hook and give fixed answers.
std::vector<std::pair<std::string_view, CommandFn>> dictation_shortcut_commands(Hooks hooks) {
  return {
      {"dictation_toggle",
       [hooks](CommandContext&) -> CommandResult {
         if (hooks->toggle) hooks->toggle();
         return nullptr;
       }},
      {"dictation_resume_shortcut", [hooks](CommandContext& context) { return resume_shortcut(*hooks, context); }},
      {"dictation_suspend_shortcut", [hooks](CommandContext&) { return suspend_shortcut(*hooks); }},
      {"dictation_request_permission", [](CommandContext&) -> CommandResult { return nullptr; }},
      {"dictation_has_permission", [](CommandContext&) -> CommandResult { return true; }},
      {"dictation_cancel",
       [hooks](CommandContext&) -> CommandResult {
         if (hooks->cancel) hooks->cancel();
         return nullptr;
       }},
      {"dictation_is_active",
       [hooks](CommandContext&) -> CommandResult { return hooks->listening && hooks->listening(); }},
      {"dictation_hotkey_running",
       [hooks](CommandContext&) -> CommandResult { return hooks->hotkey_running && hooks->hotkey_running(); }},
  };
}

}  // namespace vl::dictation
