/*
 * Runs the thread that owns the keyboard hook and turns its key events into dictation actions. The
 * public methods never touch the hook after the start: they queue commands under control_, and an
 * eventfd wakes the loop to carry them out. Each pass of the loop handles commands first, then key
 * events, then releases held back while the toggle was busy. The bindings belong to that thread
 * alone and need no lock. When the loop ends it closes the command channel, clears sender_ so that
 * a new thread can be started, and closes the action channel.
 */
#include "dictation/hotkey.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "support/log.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::hotkey";

}  // namespace

// The command channel and the descriptor that wakes the thread's wait.
struct HotkeyCommandSender::Queue {
  // Non-blocking, so the loop can read it on every pass even when nothing was sent. Should eventfd
  // fail, wake is -1, which poll skips; commands are then found when the wait times out.
  Queue() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Queue() {
    if (wake >= 0) ::close(wake);
  }
  // A copy would close the same descriptor twice.
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  rt::Channel<HotkeyCommand> channel;
  int wake;
};

// Copies of a sender share one queue, and the descriptor is closed when the last copy goes.
HotkeyCommandSender::HotkeyCommandSender() : queue(std::make_shared<Queue>()) {}

bool HotkeyCommandSender::send(HotkeyCommand command) const {
  // The command is queued before the wake: the other way round, the thread could wake, find
  // nothing and go back to waiting.
  if (!queue->channel.send(std::move(command))) return false;
  // An eventfd takes writes of eight bytes and adds them to its counter. A failed write only
  // delays the command until the wait times out.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(queue->wake, &one, sizeof one);
  return true;
}

namespace {

// The thread's own bindings.
struct Bindings {
  std::optional<int> main;
  bool main_held = false;
  // A release that came while the toggle was busy starting the take: sent once it is free, so
  // that a short hold still ends its take.
  bool main_release_pending = false;
  std::optional<int> cancel;
  std::optional<int> paste_last;
  std::optional<int> edit;
  bool edit_held = false;
  bool edit_release_pending = false;
};

void release_slot(KeyboardHook& hook, std::optional<int>& slot) {
  if (slot) (void)hook.release(*slot);
  slot.reset();
}

// `taken` is told the text of a shortcut another program holds.
void bind_extra_shortcut(KeyboardHook& hook, std::optional<int>& slot, const std::optional<std::string>& text,
                         const std::function<void(const std::string&)>& taken) {
  // The old binding goes first, so that binding the same text again does not collide with it. If
  // the new one fails the slot stays empty; the old shortcut does not come back.
  release_slot(hook, slot);
  if (!text) return;
  auto id = hook.register_hotkey(*text);
  if (!id) {
    if (id.error().code == kHotkeyNotParsed)
      log::warn(kTarget, "Dictation: '{}' is not a valid hotkey: {}", *text, id.error_text());
    else
      log::warn(kTarget, "Dictation: could not bind '{}': {}", *text, id.error_text());
    if (id.error().code == kHotkeyTaken) taken(*text);
    return;
  }
  slot = *id;
}

}  // namespace

std::string shortcut_taken_message(const std::string& shortcut) {
  return "Another program already uses " + shortcut + ". Choose another dictation shortcut in Settings.";
}

DictationHotkeys::DictationHotkeys(HotkeyEnvironment env) : env_(std::move(env)) {}

DictationHotkeys::~DictationHotkeys() { shutdown(); }

bool DictationHotkeys::spawn_dictation_hotkey_thread(shell::App& app, std::shared_ptr<DictationActionChannel> actions) {
  std::lock_guard lock(control_);
  // A thread is already running: it keeps its own action channel, and the one passed in is
  // dropped.
  if (sender_) return true;
  // The hook is made on the caller's thread, so that a missing keyboard backend can be answered
  // with false.
  auto hook = env_.create_hook ? env_.create_hook() : Result<std::unique_ptr<KeyboardHook>>(fail("no keyboard hook"));
  if (!hook) {
    log::warn(kTarget, "Dictation: hotkey backend unavailable: {}", hook.error_text());
    return false;
  }
  // An earlier thread has emptied the slot and takes the lock no more: it is ending.
  if (thread_.joinable()) thread_.join();
  HotkeyCommandSender sender;
  // Set before the thread starts. The thread clears it as it ends and needs control_ for that,
  // which is held here, so the two cannot cross.
  sender_ = sender;
  // app is held by reference and has to outlive the thread; the destructor joins the thread
  // through shutdown.
  thread_ = std::jthread([this, &app, hook = std::move(*hook), actions = std::move(actions), sender]() mutable {
    loop(app, std::move(hook), std::move(actions), std::move(sender));
  });
  return true;
}

void DictationHotkeys::rebind_dictation_hotkey(std::optional<std::string> shortcut) {
  std::lock_guard lock(control_);
  if (!sender_) {
    log::warn(kTarget, "Dictation: hotkey thread is not running; nothing bound");
    return;
  }
  // The send can fail in the short time between the loop closing its channel and clearing sender_.
  if (!sender_->send(BindShortcut{std::move(shortcut), nullptr})) log::warn(kTarget, "Dictation: hotkey thread has stopped");
}

void DictationHotkeys::set_dictation_cancel_key(bool bind) {
  std::lock_guard lock(control_);
  if (sender_) (void)sender_->send(CancelKey{bind});
}

void DictationHotkeys::set_dictation_extra_shortcuts(std::optional<std::string> paste_last,
                                                     std::optional<std::string> edit) {
  std::lock_guard lock(control_);
  if (sender_) (void)sender_->send(ExtraShortcuts{std::move(paste_last), std::move(edit)});
}

void DictationHotkeys::stop_dictation_hotkey_thread() {
  std::lock_guard lock(control_);
  // Only asks the thread to end and returns at once; shutdown is what waits for it.
  if (sender_) (void)sender_->send(StopHotkeys{});
}

std::optional<HotkeyCommandSender> DictationHotkeys::command_sender() const {
  std::lock_guard lock(control_);
  return sender_;
}

// May be called again, as the destructor does: the second call finds no thread to join. It must
// not run on the hotkey thread itself, for instance from an emit callback, since that thread would
// then wait for its own end.
void DictationHotkeys::shutdown() {
  stop_dictation_hotkey_thread();
  // The thread takes the lock once more as it ends: join without holding it.
  std::jthread thread;
  {
    std::lock_guard lock(control_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void DictationHotkeys::loop(shell::App& app, std::unique_ptr<KeyboardHook> hook,
                            std::shared_ptr<DictationActionChannel> actions, HotkeyCommandSender commands) {
  Bindings b;
  auto send_action = [&](DictationHotkeyAction action) {
    // The generation is read when the action is sent, not when the key event occurred, so a
    // release held back carries the later value.
    const std::uint64_t generation = env_.generation ? env_.generation->load() : 0;
    (void)actions->send({action, generation});  // a closed channel drops it
  };
  auto busy = [&] { return env_.busy && env_.busy->load(); };
  auto active = [&] { return env_.dictation_active && env_.dictation_active(); };
  // Only the log would know otherwise: the person is told in the overlay and the settings.
  auto taken = [&](const std::string& shortcut) {
    if (env_.emit_dictation_error) env_.emit_dictation_error(app, shortcut_taken_message(shortcut));
  };

  // Carries out one command on the loop's thread and answers false when the loop should end, which
  // is the case for a command that is none of the three handled here.
  auto carry_out = [&](HotkeyCommand& command) -> bool {
    if (auto* bind = std::get_if<BindShortcut>(&command)) {
      release_slot(*hook, b.main);
      if (!bind->shortcut) {
        log::info(kTarget, "Dictation: hotkey cleared");
      } else if (auto id = hook->register_hotkey(*bind->shortcut)) {
        b.main = *id;
        log::info(kTarget, "🎙️ Dictation hotkey bound: {}", *bind->shortcut);
      } else if (id.error().code == kHotkeyNotParsed) {
        log::warn(kTarget, "Dictation: '{}' is not a valid hotkey: {}", *bind->shortcut, id.error_text());
      } else {
        log::warn(kTarget, "Dictation: could not bind '{}': {} — it may be claimed by another application",
                  *bind->shortcut, id.error_text());
        if (id.error().code == kHotkeyTaken) taken(*bind->shortcut);
      }
      // Sent once the attempt is over, whether or not the shortcut was bound, so it tells the
      // waiting side only that the command was handled.
      if (bind->reply) (void)bind->reply->send(std::monostate{});
      // The release of the old shortcut can no longer be matched to this slot. If main_held stayed
      // true, the first press of the new shortcut would be ignored.
      b.main_held = false;
      b.main_release_pending = false;
    } else if (auto* cancel = std::get_if<CancelKey>(&command)) {
      if (!cancel->bind) {
        // Asking twice for the cancel key keeps the first registration, and releasing an empty
        // slot does nothing.
        release_slot(*hook, b.cancel);
      } else if (!b.cancel) {
        if (auto id = hook->register_cancel_key("Escape"))
          b.cancel = *id;
        else if (id.error().code == kHotkeyNotParsed)
          log::warn(kTarget, "Dictation: {} is not bindable: {}", "Escape", id.error_text());
        else
          log::warn(kTarget, "Dictation: could not bind {} to cancel: {}", "Escape", id.error_text());
      }
    } else if (auto* extra = std::get_if<ExtraShortcuts>(&command)) {
      bind_extra_shortcut(*hook, b.paste_last, extra->paste_last, taken);
      bind_extra_shortcut(*hook, b.edit, extra->edit, taken);
      // Cleared for the same reason as main_held above. Both extra shortcuts are bound anew on
      // each such command, even if only one of them changed.
      b.edit_held = false;
      b.edit_release_pending = false;
    } else {
      return false;
    }
    return true;
  };

  auto handle = [&](const HookKeyEvent& e) {
    // Events are told apart by registration number. One that fits no bound slot falls through all
    // the tests and is dropped.
    if (b.cancel && e.registration == *b.cancel) {
      if (e.pressed && env_.emit_dictation_cancelled) env_.emit_dictation_cancelled(app);
      return;
    }
    // Acts on the press alone, and only while no dictation is active or busy. The callback is
    // copied into the task, which therefore does not depend on this object.
    if (b.paste_last && e.registration == *b.paste_last) {
      if (e.pressed && !active() && !busy() && env_.paste_last_dictation_result && env_.spawn)
        env_.spawn([paste = env_.paste_last_dictation_result, &app] { paste(app); });
      return;
    }
    // Repeated presses while the key is held are ignored. A press made while busy is not sent, but
    // its release is, at once or later, so the receiver has to accept a release without a press.
    auto press_or_release = [&](bool& held, bool& pending, DictationHotkeyAction pressed,
                                DictationHotkeyAction released) {
      if (e.pressed && !held) {
        held = true;
        // A release still waiting goes out before the new press, which keeps the order press,
        // release, press. If the toggle is still busy, both are dropped here, and the release of
        // the present hold takes over ending the take.
        if (pending && !busy()) send_action(released);
        pending = false;
        if (!busy()) send_action(pressed);
      } else if (!e.pressed && held) {
        if (!busy())
          send_action(released);
        else
          pending = true;
        held = false;
      }
    };
    if (b.edit && e.registration == *b.edit)
      press_or_release(b.edit_held, b.edit_release_pending, DictationHotkeyAction::EditPressed,
                       DictationHotkeyAction::EditReleased);
    else if (b.main && e.registration == *b.main)
      press_or_release(b.main_held, b.main_release_pending, DictationHotkeyAction::MainPressed,
                       DictationHotkeyAction::MainReleased);
  };
  // Called on every pass because nothing signals the end of busy. A waiting release therefore goes
  // out at most about one poll timeout late.
  auto send_pending_releases = [&] {
    if (busy()) return;
    if (b.main_release_pending) send_action(DictationHotkeyAction::MainReleased);
    if (b.edit_release_pending) send_action(DictationHotkeyAction::EditReleased);
    b.main_release_pending = b.edit_release_pending = false;
  };

  const int wake = commands.queue->wake;
  bool stopped = false;
  for (;;) {
    // A hook without a descriptor gives a negative number and is left out of the wait; its events
    // are then collected when the timeout runs out.
    pollfd fds[2] = {{wake, POLLIN, 0}, {hook->wait_descriptor(), POLLIN, 0}};
    const int count = fds[1].fd >= 0 ? 2 : 1;
    // Shortens the wait from 50 to 10 ms while the main shortcut is held or a release is waiting,
    // so that the end of the hold or of busy is noticed sooner.
    const bool quick = b.main_held || b.main_release_pending || b.edit_release_pending;
    (void)::poll(fds, count, quick ? 10 : 50);
    std::uint64_t drained = 0;
    // Reading resets the counter, so several sends cost one wake. It comes before the channel is
    // emptied: a command sent after this read raises the counter again and is not slept through.
    [[maybe_unused]] auto got = ::read(wake, &drained, sizeof drained);
    bool ended = false;
    while (auto command = commands.queue->channel.try_receive()) {
      if (!carry_out(*command)) {
        stopped = true;
        ended = true;
        // Commands queued behind the stop are not carried out.
        break;
      }
    }
    if (ended) break;
    if (commands.queue->channel.is_closed()) break;
    // Events come after the commands, so they are matched against the bindings as just changed.
    for (const auto& event : hook->take_events()) handle(event);
    send_pending_releases();
  }
  if (stopped)
    log::debug(kTarget, "Dictation: hotkey thread stopping");
  else
    log::debug(kTarget, "Dictation: hotkey control channel closed");
  // Closed before sender_ is cleared, so that copies handed out by command_sender stop queueing
  // commands nobody will read.
  commands.queue->channel.close();
  {
    std::lock_guard lock(control_);
    // From here on this thread leaves control_ alone, which lets spawn_dictation_hotkey_thread
    // join it while holding that lock.
    sender_.reset();
  }
  hook.reset();
  actions->close();
}

}  // namespace vl::dictation
