#pragma once
// The dictation hotkey thread: one owned thread with its own keyboard hook (an X11 connection
// grabbing keys on the root window) that binds the main, paste-last and edit shortcuts and,
// while a take runs, Escape. Presses and releases of the main and edit shortcuts go out as
// actions on the dictation action channel; Escape cancels at once on this thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

enum class DictationHotkeyAction : std::uint8_t {
  MainPressed = 0,
  MainReleased = 1,
  EditPressed = 5,
  EditReleased = 6,
};

// One action and the dictation generation read just before it was sent.
struct DictationActionMessage {
  DictationHotkeyAction action = DictationHotkeyAction::MainPressed;
  std::uint64_t generation = 0;
};

// Unbounded, many producers; the hotkey thread closes it when it ends, which ends the reader.
using DictationActionChannel = rt::Channel<DictationActionMessage>;

// One key event of the hook: the registration it belongs to, pressed or released.
struct HookKeyEvent {
  int registration = 0;
  bool pressed = false;
};

// The error kinds of a registration whose text does not parse and of a combination another
// program holds (other failures keep kind 0).
inline constexpr int kHotkeyNotParsed = 1;
inline constexpr int kHotkeyTaken = 2;

// What the person is told when another program holds `shortcut`.
std::string shortcut_taken_message(const std::string& shortcut);

// The low-level global keyboard hook. Created on one thread and then used only by the hotkey
// thread.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Registers the shortcut text; gives the registration id, or why it cannot be bound (a text
  // that does not parse, or a combination another program holds).
  virtual Result<int> register_hotkey(const std::string& text) = 0;
  // The cancel key: pressed while the main shortcut is still held, so whatever modifiers are down.
  virtual Result<int> register_cancel_key(const std::string& text) { return register_hotkey(text); }
  virtual Status release(int registration) = 0;
  // Every pending key event, in order, without waiting.
  virtual std::vector<HookKeyEvent> take_events() = 0;
  // A descriptor that becomes readable when events may be pending; -1 when there is none.
  virtual int wait_descriptor() const = 0;
};

using KeyboardHookFactory = std::function<Result<std::unique_ptr<KeyboardHook>>()>;

// The X11 hook on the display DISPLAY names; fails without a display (as in a Wayland session
// without XWayland).
Result<std::unique_ptr<KeyboardHook>> create_x11_keyboard_hook();

// The messages of the thread's command channel.
struct BindShortcut {
  std::optional<std::string> shortcut;  // none releases the main shortcut
  // Receives one value once the command is done.
  std::shared_ptr<rt::Channel<std::monostate>> reply;
};
struct CancelKey {
  bool bind = false;
};
struct ExtraShortcuts {
  std::optional<std::string> paste_last;
  std::optional<std::string> edit;
};
struct StopHotkeys {};
using HotkeyCommand = std::variant<BindShortcut, CancelKey, ExtraShortcuts, StopHotkeys>;

// The sending end of the command channel; wakes the thread's wait. Copyable, safe from any
// thread.
class HotkeyCommandSender {
 public:
  HotkeyCommandSender();
  // False once the thread has ended (the command is dropped).
  bool send(HotkeyCommand command) const;

  struct Queue;
  std::shared_ptr<Queue> queue;
};

// What the thread reads and calls; connected by the composition root.
struct HotkeyEnvironment {
  KeyboardHookFactory create_hook;
  // The process-wide cancel counter and the toggle's busy flag, owned by the dictation state.
  const std::atomic<std::uint64_t>* generation = nullptr;
  const std::atomic<bool>* busy = nullptr;
  // Whether a dictation is active (the session's flag); empty reads as none active.
  std::function<bool()> dictation_active;
  // Run on this thread for an Escape press.
  std::function<void(shell::App&)> emit_dictation_cancelled;
  // Run on this thread when another program holds a shortcut being bound.
  std::function<void(shell::App&, const std::string&)> emit_dictation_error;
  // Started as a task for a paste-last press.
  std::function<void(shell::App&)> paste_last_dictation_result;
  std::function<bool(std::function<void()>)> spawn;
};

// Holds the command channel's slot (empty: no thread runs) and owns the thread.
class DictationHotkeys {
 public:
  explicit DictationHotkeys(HotkeyEnvironment env);
  // Stops the thread and joins it.
  ~DictationHotkeys();
  DictationHotkeys(const DictationHotkeys&) = delete;
  DictationHotkeys& operator=(const DictationHotkeys&) = delete;

  // True when a hotkey thread runs afterwards (also when one already ran; the arguments are then
  // dropped); false when the hook cannot be created. Binds nothing yet.
  bool spawn_dictation_hotkey_thread(shell::App& app, std::shared_ptr<DictationActionChannel> actions);
  // Sends BindShortcut without a reply channel.
  void rebind_dictation_hotkey(std::optional<std::string> shortcut);
  void set_dictation_cancel_key(bool bind);
  void set_dictation_extra_shortcuts(std::optional<std::string> paste_last, std::optional<std::string> edit);
  // Sends Stop; does not wait.
  void stop_dictation_hotkey_thread();
  // A copy of the command sender, or none when no thread runs.
  std::optional<HotkeyCommandSender> command_sender() const;
  // Stops the thread and waits for its end; idempotent. The exit runs it.
  void shutdown();
  // What the thread was connected to, for the assembly's check.
  const HotkeyEnvironment& environment() const { return env_; }

 private:
  void loop(shell::App& app, std::unique_ptr<KeyboardHook> hook, std::shared_ptr<DictationActionChannel> actions,
            HotkeyCommandSender commands);

  HotkeyEnvironment env_;
  mutable std::mutex control_;  // the command slot
  std::optional<HotkeyCommandSender> sender_;
  std::jthread thread_;
};

}  // namespace vl::dictation
