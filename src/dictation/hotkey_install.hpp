#pragma once
// Installs the dictation shortcuts from the stored settings (at start-up, after a save and when
// resumed after a meeting recording), suspends them for a recording, and keeps the microphone
// open between takes when the user asks for it.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "dictation/hotkey.hpp"
#include "dictation/session.hpp"
#include "dictation/settings.hpp"
#include "dictation/shortcut_rules.hpp"
#include "dictation/state.hpp"
#include "dictation/toggle.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

inline constexpr const char* kHotkeyBackendNotRunning = "Dictation hotkey backend is not running";
inline constexpr const char* kHotkeyThreadStopped = "Dictation hotkey thread has stopped";
inline constexpr const char* kSuspendTimedOut = "Timed out while suspending the dictation shortcut";

// What the installer uses beyond the hotkey thread and the toggle; any empty hook is skipped.
struct ShortcutInstallerParts {
  std::function<DictationSettings()> load_settings;
  HotkeyTextCheck parses;
  // warm_up_dictation_model, started in the background.
  std::function<void()> warm_up;
  // The microphone keeper's view of the session and the recorder.
  std::function<void(std::optional<ReadyMicrophone> request)> hold_microphone_ready;
  std::function<bool()> active;
  std::function<bool()> recording_active;
  std::function<std::optional<std::string>()> preferred_microphone;
};

class DictationShortcutInstaller {
 public:
  DictationShortcutInstaller(DictationStatusHub& hub, DictationHotkeys& hotkeys, DictationToggle& toggle,
                             ShortcutInstallerParts parts, rt::Clock& clock = rt::default_clock());
  // stop().
  ~DictationShortcutInstaller();
  DictationShortcutInstaller(const DictationShortcutInstaller&) = delete;
  DictationShortcutInstaller& operator=(const DictationShortcutInstaller&) = delete;

  // The set-up step: installs from the stored settings and starts the microphone keeper once.
  void init_dictation_at_startup(shell::App& app);
  // Brings the hotkey thread and its bindings in line with `settings`; never fails outward.
  void install_dictation_hotkeys(shell::App& app, const DictationSettings& settings);
  // Releases every dictation shortcut until the next installation; waits up to 1 s for the
  // hotkey thread to confirm.
  Status suspend_dictation_hotkey();
  // The extra shortcut `text` binds: the trimmed text when it is safe and has a main key.
  std::optional<std::string> extra_shortcut(const std::string& text) const;

  // Ends the microphone keeper (releasing a held microphone); the exit calls it.
  void stop();
  bool keeps_microphone_ready() const { return keep_mic_ready_.load(); }

 private:
  void keep_microphone_ready_loop(std::stop_token stop);

  DictationStatusHub& hub_;
  DictationHotkeys& hotkeys_;
  DictationToggle& toggle_;
  const ShortcutInstallerParts parts_;
  rt::Clock& clock_;
  std::atomic<bool> keep_mic_ready_{false};
  std::atomic<bool> keeper_started_{false};
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  std::jthread keeper_;
};

}  // namespace vl::dictation
