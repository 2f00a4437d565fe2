/*
 * Brings the hotkey thread in line with the dictation settings and runs a loop that holds or
 * releases the microphone once a second. Installation writes the `keep_mic_ready_` flag and the
 * loop reads it, so a changed setting reaches the microphone at the loop's next turn. Suspending
 * unbinds the shortcuts but leaves the thread running, and a later installation binds them again
 * through the same command channel.
 */
#include "dictation/hotkey_install.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::hotkey";
constexpr auto kKeeperPeriod = std::chrono::seconds(1);
constexpr auto kSuspendWait = std::chrono::seconds(1);

}  // namespace

DictationShortcutInstaller::DictationShortcutInstaller(DictationStatusHub& hub, DictationHotkeys& hotkeys,
                                                       DictationToggle& toggle, ShortcutInstallerParts parts,
                                                       rt::Clock& clock)
    : hub_(hub), hotkeys_(hotkeys), toggle_(toggle), parts_(std::move(parts)), clock_(clock) {}

DictationShortcutInstaller::~DictationShortcutInstaller() { stop(); }

void DictationShortcutInstaller::stop() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    {
      // With the mutex taken after the stop request, the keeper has either yet to test its
      // predicate and will see the request, or already waits and gets the notify. Otherwise the
      // notify could fall between test and wait, delaying the join by up to a second.
      std::lock_guard lock(keeper_mutex_);
    }
    keeper_wake_.notify_all();
    keeper_.join();
  }
}

void DictationShortcutInstaller::init_dictation_at_startup(shell::App& app) {
  install_dictation_hotkeys(app, parts_.load_settings ? parts_.load_settings() : DictationSettings{});
  if (!keeper_started_.exchange(true))
    keeper_ = std::jthread([this](std::stop_token stop) { keep_microphone_ready_loop(stop); });
}

std::optional<std::string> DictationShortcutInstaller::extra_shortcut(const std::string& text) const {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty() || !is_safe_dictation_shortcut(trimmed, parts_.parses) || is_modifier_only_shortcut(trimmed))
    return std::nullopt;
  return trimmed;
}

void DictationShortcutInstaller::install_dictation_hotkeys(shell::App& app, const DictationSettings& settings) {
  // Stored before the enabled test, so that turning dictation off also makes the keeper release
  // the microphone.
  keep_mic_ready_.store(settings.enabled && settings.keepMicReady);
  if (!settings.enabled) {
    hub_.emit_dictation_cancelled();
    hotkeys_.stop_dictation_hotkey_thread();
    return;
  }
  // A running thread keeps the channel it was started with, and its action task goes on.
  if (!hotkeys_.command_sender()) {
    // The action task starts only after a successful spawn: the thread closing this channel is
    // what ends the task's reading.
    auto actions = std::make_shared<DictationActionChannel>();
    if (hotkeys_.spawn_dictation_hotkey_thread(app, actions))
      toggle_.start_dictation_action_task(actions);
    else
      hub_.emit_dictation_needs_permission();
  }
  // Sent for a new thread and a running one alike, since spawning binds nothing.
  hotkeys_.rebind_dictation_hotkey(sanitize_dictation_shortcut(settings, parts_.parses));
  hotkeys_.set_dictation_extra_shortcuts(extra_shortcut(settings.pasteLastShortcut),
                                         extra_shortcut(settings.editShortcut));
  if (settings.engine == SpeechEngine::automatic && parts_.warm_up) parts_.warm_up();
}

Status DictationShortcutInstaller::suspend_dictation_hotkey() {
  auto sender = hotkeys_.command_sender();
  if (!sender) return fail(kHotkeyBackendNotRunning);
  (void)sender->send(ExtraShortcuts{std::nullopt, std::nullopt});
  // The command shares ownership of the reply channel, so an answer arriving after the timeout
  // still finds it alive.
  auto reply = std::make_shared<rt::Channel<std::monostate>>();
  if (!sender->send(BindShortcut{std::nullopt, reply})) return fail(kHotkeyThreadStopped);
  if (!reply->receive_for(kSuspendWait, clock_)) return fail(kSuspendTimedOut);
  return ok();
}

void DictationShortcutInstaller::keep_microphone_ready_loop(std::stop_token stop) {
  auto release = [&] {
    if (parts_.hold_microphone_ready) parts_.hold_microphone_ready(std::nullopt);
  };
  std::unique_lock lock(keeper_mutex_);
  for (;;) {
    clock_.wait_until(lock, keeper_wake_, clock_.deadline_after(kKeeperPeriod), [&] { return stop.stop_requested(); });
    if (stop.stop_requested()) break;
    // The hooks run without the mutex, so a slow one does not block `stop()` at its lock, though
    // the join still waits for it.
    lock.unlock();
    if (!keep_mic_ready_.load()) {
      release();
    } else if ((parts_.active && parts_.active()) || hub_.finishing.load()) {
    } else if (!hub_.toggle_lock.try_lock()) {
    } else {
      // The lock is only a probe for a toggle in progress. A failed attempt, like an active or
      // finishing take, leaves the microphone as it is until the next turn.
      hub_.toggle_lock.unlock();
      if (parts_.recording_active && parts_.recording_active()) {
        release();
      } else if (parts_.hold_microphone_ready) {
        parts_.hold_microphone_ready(ReadyMicrophone{parts_.preferred_microphone ? parts_.preferred_microphone()
                                                                                 : std::nullopt});
      }
    }
    lock.lock();
  }
  lock.unlock();
  release();
}

}  // namespace vl::dictation
