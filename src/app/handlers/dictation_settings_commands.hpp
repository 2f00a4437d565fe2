#pragma once
// The interface's commands that read and save the dictation preferences.
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "dictation/settings.hpp"

namespace vl::dictation {

// What a save needs from the dictation toggle and the shortcut layer, connected by the
// composition root. The lock and the parser are required; an empty take_running means no take
// can run, an empty install_hotkeys that there are no shortcuts to install.
struct DictationSettingsHooks {
  // The global keyboard hook's parser of shortcut texts.
  HotkeyTextCheck parses;
  // Takes the toggle lock without waiting (true when taken) and gives it back.
  std::function<bool()> try_lock_toggle;
  std::function<void()> unlock_toggle;
  // A take is listening or being finished.
  std::function<bool()> take_running;
  // Re-installs the dictation shortcuts (and the warm-up) for the settings just stored; runs
  // while the toggle lock is held.
  std::function<void(shell::App&, const DictationSettings&)> install_hotkeys;

  // The shortcut commands': the toggle (blocking for its whole step), the suspension for a
  // meeting recording, the cancel and whether a take is listening.
  std::function<void()> toggle;
  std::function<Status()> suspend_hotkeys;
  std::function<void()> cancel;
  std::function<bool()> listening;
  // The hotkey thread runs (its shortcuts may be suspended); false when the keyboard hook could
  // not be installed or dictation is off.
  std::function<bool()> hotkey_running;
};

// Refusal texts of dictation_save_settings.
inline constexpr const char* kFinishDictatingFirst = "Finish dictating before changing preferences";
inline constexpr const char* kChooseDictationLanguage = "Choose Automatic, English or German";
inline constexpr const char* kChooseSafeShortcut = "Choose a shortcut with Command, Control, Option, or a function key";
inline constexpr const char* kExtraShortcutNeedsKey =
    "Paste last and voice edit need a shortcut with a key, for example Option+Shift+V";
inline constexpr const char* kShortcutsMustDiffer = "Each dictation shortcut needs its own keys";
inline constexpr const char* kAppleSpeechMacOnly = "Apple speech is available on macOS only";

// The first rule the settings break (language, then the main shortcut, the extra shortcuts, the
// engine), or nothing.
std::optional<std::string_view> dictation_settings_refusal(const DictationSettings& settings,
                                                           const HotkeyTextCheck& parses);

// dictation_get_settings (no arguments; the stored record, all nineteen keys) and
// dictation_save_settings (argument `settingsInput`; the record as saved, or the refusal text).
std::vector<std::pair<std::string_view, CommandFn>> dictation_settings_commands(
    std::shared_ptr<const DictationSettingsHooks> hooks);

// dictation_toggle, dictation_resume_shortcut, dictation_suspend_shortcut,
// dictation_request_permission, dictation_has_permission, dictation_cancel, dictation_is_active
// and dictation_hotkey_running (whether there are shortcuts to suspend, and with dictation on
// whether they could be installed at all). None takes arguments; only the suspension can fail.
std::vector<std::pair<std::string_view, CommandFn>> dictation_shortcut_commands(
    std::shared_ptr<const DictationSettingsHooks> hooks);

}  // namespace vl::dictation
