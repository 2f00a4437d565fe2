// The hotkey thread's rules, driven through a keyboard hook whose key events the test makes.
#include "dictation/hotkey.hpp"
#include "dictation/hotkey_install.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>

#include "runtime/clock.hpp"

#include "dictation/shortcut_keys.hpp"
#include "shell/app.hpp"
#include "support/test_env.hpp"
#include "support/log_capture.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// What the fake hook holds, shared with the test after the thread has taken the hook.
struct FakeKeyboard {
  // Guards the bindings and the queue, which the test and the hotkey thread both use.
  std::mutex mutex;
  // Signalled when a shortcut is bound or released and when events are taken, so both wait
  // functions below can share it.
  std::condition_variable changed;
  std::map<std::string, int> bound;  // text -> registration
  std::set<std::string> taken;       // texts another program holds
  std::vector<HookKeyEvent> pending;
  // Grows with each registration and is not reused, so an old id cannot release a newer binding.
  int next_id = 1;
  // Becomes readable once something is written to it, which lets a thread sleep on it until a key
  // arrives. Being non-blocking, a read with nothing written returns at once.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int hooks_made = 0;

  ~FakeKeyboard() { ::close(wake); }

  // Queues a press or release of the shortcut bound as `text`; false when it is not bound.
  bool key(const std::string& text, bool pressed) {
    // Queue and wake signal change under one lock, so a reader that holds it sees either both or
    // neither.
    std::lock_guard lock(mutex);
    auto it = bound.find(text);
    if (it == bound.end()) return false;
    // The event carries the registration id and not the text, so the receiver has to know which
    // shortcut the id stands for.
    pending.push_back({it->second, pressed});
    // An eventfd takes its count as an eight-byte integer; a shorter write is refused.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
    return true;
  }
  // Until the thread has taken every queued event.
  bool wait_taken() {
    // True means the events were taken, not yet that they were acted on. A test that needs the
    // second must wait for a later effect of the same thread.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return pending.empty(); });
  }
  // `want` picks the direction: true waits for the text to be bound, false for it to be released.
  bool wait_bound(const std::string& text, bool want) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return bound.contains(text) == want; });
  }
};

// Keeps its state in the shared keyboard, so the test can still look at it after the thread has
// destroyed the hook. It has no destructor that releases anything: bindings stay in the map when
// the hook ends.
class FakeHook : public KeyboardHook {
 public:
  explicit FakeHook(std::shared_ptr<FakeKeyboard> k) : k_(std::move(k)) {}
  Result<int> register_hotkey(const std::string& text) override {
    // Parsing comes before the check for other programs, and each failure has its own code, which
    // the caller needs to tell a wrong text from a shortcut in use.
    if (!parse_shortcut_keys(text)) return fail("no such key", kHotkeyNotParsed);
    std::lock_guard lock(k_->mutex);
    if (k_->taken.contains(text)) return fail("another program holds this shortcut", kHotkeyTaken);
    const int id = k_->next_id++;
    // Binding a text that is already bound replaces its id, after which releasing the earlier id
    // fails as unknown.
    k_->bound[text] = id;
    k_->changed.notify_all();
    return id;
  }
  Status release(int id) override {
    std::lock_guard lock(k_->mutex);
    for (auto it = k_->bound.begin(); it != k_->bound.end(); ++it)
      if (it->second == id) {
        // The loop must end here, because erasing makes the iterator invalid.
        k_->bound.erase(it);
        k_->changed.notify_all();
        return ok();
      }
    return fail("unknown");
  }
  std::vector<HookKeyEvent> take_events() override {
    std::lock_guard lock(k_->mutex);
    std::uint64_t n = 0;
    // One read returns the sum of the writes and sets the count back to zero: after five key
    // events it yields 5. It happens under the same lock as emptying the queue, so no queued event
    // is left without its signal.
    [[maybe_unused]] auto r = ::read(k_->wake, &n, sizeof n);
    // Notified before the queue is emptied, but a waiter needs the lock to look, so it sees the
    // empty queue.
    k_->changed.notify_all();
    return std::exchange(k_->pending, {});
  }
  int wait_descriptor() const override { return k_->wake; }

 private:
  std::shared_ptr<FakeKeyboard> k_;
};

struct HotkeyRig {
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
  // Not zero, so a message that failed to carry the generation would not match by accident.
  std::atomic<std::uint64_t> generation{7};
  std::atomic<bool> busy{false};
  std::atomic<bool> active{false};
  std::atomic<int> cancels{0};
  std::atomic<int> pastes{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;  // what the person was told, in order
  // Looked at when a hook is made, so it has to be set before the thread is started.
  bool hook_fails = false;
  shell::App app;
  std::shared_ptr<DictationActionChannel> actions = std::make_shared<DictationActionChannel>();
  // Comes last, so it is built after the members its environment points to and destroyed before
  // them.
  DictationHotkeys hotkeys{environment()};

  // Every call returns a fresh environment tied to the same rig, which lets a test set up a second
  // `DictationHotkeys` over one keyboard.
  HotkeyEnvironment environment() {
    HotkeyEnvironment env;
    env.create_hook = [this]() -> Result<std::unique_ptr<KeyboardHook>> {
      if (hook_fails) return fail("no display");
      // Reached only when a hook is really made, so the number tells how many threads got one.
      ++keyboard->hooks_made;
      return std::unique_ptr<KeyboardHook>(std::make_unique<FakeHook>(keyboard));
    };
    // Passed as addresses, so a value the test changes is seen by the running thread without a
    // command.
    env.generation = &generation;
    env.busy = &busy;
    env.dictation_active = [this] { return active.load(); };
    env.emit_dictation_cancelled = [this](shell::App&) { ++cancels; };
    env.paste_last_dictation_result = [this](shell::App&) { ++pastes; };
    env.emit_dictation_error = [this](shell::App&, const std::string& message) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(message);
    };
    // Run at once: the count is then read after the next action the test waits for.
    env.spawn = [](std::function<void()> task) {
      task();
      return true;
    };
    return env;
  }

  // The rebind is carried out by the thread and not by the caller, hence the wait. A failed check
  // here leaves only this helper; the calling test goes on.
  void start_with_main(const std::string& main = "CmdRight") {
    ASSERT_TRUE(hotkeys.spawn_dictation_hotkey_thread(app, actions));
    hotkeys.rebind_dictation_hotkey(main);
    ASSERT_TRUE(keyboard->wait_bound(main, true));
  }
  // The next action, or none within 10 s.
  std::optional<DictationActionMessage> next() {
    // A timeout and a closed channel both come out as no action. A test that must tell them apart
    // reads the channel itself.
    auto got = actions->receive_for(10s);
    return got ? got.value : std::nullopt;
  }
  // Presses and releases `text` and waits for the pair of actions that proves every earlier key
  // event has been handled.
  void sync_with_main(const std::string& main = "CmdRight") {
    // Works only with the main shortcut bound, `busy` false and no unread action in the channel;
    // otherwise the two actions read below are not this pair.
    ASSERT_TRUE(keyboard->key(main, true));
    ASSERT_TRUE(keyboard->key(main, false));
    auto a = next();
    auto b = next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->action, DictationHotkeyAction::MainPressed);
    EXPECT_EQ(b->action, DictationHotkeyAction::MainReleased);
  }
};

TEST(DictationHotkeys, without_a_thread_only_the_main_rebind_warns) {
  test::LogCapture log("debug");
  HotkeyRig rig;
  rig.hotkeys.rebind_dictation_hotkey("CmdRight");
  rig.hotkeys.set_dictation_cancel_key(true);
  rig.hotkeys.set_dictation_extra_shortcuts("Alt+Shift+V", std::nullopt);
  rig.hotkeys.stop_dictation_hotkey_thread();
  EXPECT_FALSE(rig.hotkeys.command_sender());
  std::vector<std::string> expected = {
      "app_lib::dictation::hotkey|Dictation: hotkey thread is not running; nothing bound"};
  // Compares the whole log, so the cancel key, the extra shortcuts and the stop are shown to stay
  // silent.
  EXPECT_EQ(log.lines(), expected);
}

TEST(DictationHotkeys, a_hook_that_cannot_be_made_gives_false_and_says_why) {
  test::LogCapture log("debug");
  HotkeyRig rig;
  rig.hook_fails = true;
  EXPECT_FALSE(rig.hotkeys.spawn_dictation_hotkey_thread(rig.app, rig.actions));
  EXPECT_TRUE(log.has("app_lib::dictation::hotkey|Dictation: hotkey backend unavailable: no display"));
  EXPECT_FALSE(rig.hotkeys.command_sender());
}

TEST(DictationHotkeys, a_held_shortcut_reports_one_press_and_one_release_with_the_generation) {
  HotkeyRig rig;
  rig.start_with_main();
  // The second call reports success but its channel goes unused: the actions below still arrive on
  // the first one.
  EXPECT_TRUE(rig.hotkeys.spawn_dictation_hotkey_thread(rig.app, std::make_shared<DictationActionChannel>()));
  EXPECT_EQ(rig.keyboard->hooks_made, 1) << "a second spawn starts no second thread";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.keyboard->key("CmdRight", true));  // key repeat
  ASSERT_TRUE(rig.keyboard->key("CmdRight", false));
  // Would show up as an extra MainReleased ahead of the next press if it were passed on.
  ASSERT_TRUE(rig.keyboard->key("CmdRight", false));  // a release while not held
  auto press = rig.next();
  auto release = rig.next();
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->action, DictationHotkeyAction::MainPressed);
  EXPECT_EQ(release->action, DictationHotkeyAction::MainReleased);
  EXPECT_EQ(release->generation, 7u);
  // Changed only after both actions have been received, so the 7 checked above cannot be affected.
  // The next press then has to carry the new number.
  rig.generation = 8;
  ASSERT_TRUE(rig.keyboard->key("CmdRight", true));
  auto again = rig.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action, DictationHotkeyAction::MainPressed) << "the repeats and the stray release sent nothing";
  EXPECT_EQ(again->generation, 8u);
}

TEST(DictationHotkeys, a_press_while_busy_sends_nothing_but_its_release_counts_once_free) {
  HotkeyRig rig;
  rig.start_with_main();
  rig.busy = true;
  ASSERT_TRUE(rig.keyboard->key("CmdRight", true));
  // Wait until the press is handled: once taken, the thread handles it before its next command.
  ASSERT_TRUE(rig.keyboard->wait_taken());
  rig.hotkeys.set_dictation_extra_shortcuts(std::nullopt, "Ctrl+E");
  // The binding is made by the same thread after it has handled the press. Once it is visible,
  // clearing `busy` can no longer turn the ignored press into an accepted one.
  ASSERT_TRUE(rig.keyboard->wait_bound("Ctrl+E", true));
  rig.busy = false;
  // Sends nothing although `busy` is now false: the first press, though not reported, already
  // marked the shortcut as held.
  ASSERT_TRUE(rig.keyboard->key("CmdRight", true));  // still held: a repeat
  ASSERT_TRUE(rig.keyboard->key("CmdRight", false));
  auto m = rig.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->action, DictationHotkeyAction::MainReleased);
  EXPECT_EQ(m->generation, 7u);
  // The edit shortcut has presses and releases of its own.
  ASSERT_TRUE(rig.keyboard->key("Ctrl+E", true));
  ASSERT_TRUE(rig.keyboard->key("Ctrl+E", true));
  ASSERT_TRUE(rig.keyboard->key("Ctrl+E", false));
  auto e1 = rig.next();
  auto e2 = rig.next();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->action, DictationHotkeyAction::EditPressed);
  EXPECT_EQ(e2->action, DictationHotkeyAction::EditReleased);
}

TEST(DictationHotkeys, a_release_while_the_take_is_still_starting_ends_it_once_started) {
  HotkeyRig rig;
  rig.start_with_main();
  ASSERT_TRUE(rig.keyboard->key("CmdRight", true));
  auto press = rig.next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->action, DictationHotkeyAction::MainPressed);
  // The toggle starts the take; a short hold ends before it is done.
  rig.busy = true;
  ASSERT_TRUE(rig.keyboard->key("CmdRight", false));
  // Used as a marker again: when this binding appears, the release has been handled while `busy`
  // was still true.
  rig.hotkeys.set_dictation_extra_shortcuts(std::nullopt, "Ctrl+E");
  ASSERT_TRUE(rig.keyboard->wait_bound("Ctrl+E", true));
  EXPECT_EQ(rig.actions->size(), 0u) << "nothing reaches the busy toggle";
  // Has to change before `busy` is cleared, since the kept release may go out at once after that.
  // The 9 shows that the generation is read when the action is sent and not when the key came up.
  rig.generation = 9;
  rig.busy = false;
  // No key event follows the clearing of `busy`, so the thread must notice by itself that the
  // release can go.
  auto release = rig.next();
  ASSERT_TRUE(release) << "the kept release arrives once the take has started";
  EXPECT_EQ(release->action, DictationHotkeyAction::MainReleased);
  EXPECT_EQ(release->generation, 9u);
  // Sent once: the next press and release are a pair of their own.
  rig.sync_with_main();
  EXPECT_EQ(rig.actions->size(), 0u);
}

TEST(DictationHotkeys, escape_cancels_only_while_bound) {
  HotkeyRig rig;
  rig.start_with_main();
  EXPECT_FALSE(rig.keyboard->key("Escape", true)) << "Escape is not grabbed before a take";
  rig.hotkeys.set_dictation_cancel_key(true);
  ASSERT_TRUE(rig.keyboard->wait_bound("Escape", true));
  ASSERT_TRUE(rig.keyboard->key("Escape", true));
  ASSERT_TRUE(rig.keyboard->key("Escape", false));
  // Key events are handled in order, so after this pair the Escape press and release are done and
  // the count is final.
  rig.sync_with_main();
  EXPECT_EQ(rig.cancels, 1) << "one cancel for the press, none for the release";
  rig.hotkeys.set_dictation_cancel_key(false);
  ASSERT_TRUE(rig.keyboard->wait_bound("Escape", false));
}

TEST(DictationHotkeys, paste_last_runs_only_when_no_take_is_active) {
  HotkeyRig rig;
  rig.start_with_main();
  rig.hotkeys.set_dictation_extra_shortcuts("Alt+Shift+V", std::nullopt);
  ASSERT_TRUE(rig.keyboard->wait_bound("Alt+Shift+V", true));
  rig.active = true;
  // Left without a release on purpose of the next step: the second press below must paste all the
  // same, so a press ignored during a take does not block the one after it.
  ASSERT_TRUE(rig.keyboard->key("Alt+Shift+V", true));
  rig.sync_with_main();
  EXPECT_EQ(rig.pastes, 0);
  rig.active = false;
  ASSERT_TRUE(rig.keyboard->key("Alt+Shift+V", true));
  ASSERT_TRUE(rig.keyboard->key("Alt+Shift+V", false));
  rig.sync_with_main();
  EXPECT_EQ(rig.pastes, 1);
}

TEST(DictationHotkeys, bind_commands_report_what_they_could_not_bind) {
  test::LogCapture log("debug");
  HotkeyRig rig;
  // Set before the thread starts, so no lock is needed here.
  rig.keyboard->taken = {"Ctrl+Alt+D", "Alt+Shift+V"};
  rig.start_with_main();
  rig.hotkeys.rebind_dictation_hotkey("Ctrl+Alt+D");
  rig.hotkeys.rebind_dictation_hotkey("Ctrl+Banana");
  rig.hotkeys.set_dictation_extra_shortcuts("Alt+Shift+V", "Ctrl+Nope");
  // Clearing with a reply: the reply comes once the main shortcut is released.
  auto reply = std::make_shared<rt::Channel<std::monostate>>();
  auto sender = rig.hotkeys.command_sender();
  ASSERT_TRUE(sender);
  // No shortcut means clear the binding. Commands are carried out in order, so the reply also
  // proves that the three before it are finished.
  ASSERT_TRUE(sender->send(BindShortcut{std::nullopt, reply}));
  ASSERT_TRUE(reply->receive_for(10s));
  {
    std::lock_guard lock(rig.keyboard->mutex);
    // Of the five texts only CmdRight was ever bound, and clearing released it.
    EXPECT_TRUE(rig.keyboard->bound.empty());
  }
  // Looks for each line anywhere in the log, so their order is not checked. Only the failure of
  // the main shortcut carries the added hint about another application.
  for (const char* line : {
           "🎙️ Dictation hotkey bound: CmdRight",
           "Dictation: could not bind 'Ctrl+Alt+D': another program holds this shortcut — it may be claimed by another application",
           "Dictation: 'Ctrl+Banana' is not a valid hotkey: no such key",
           "Dictation: could not bind 'Alt+Shift+V': another program holds this shortcut",
           "Dictation: 'Ctrl+Nope' is not a valid hotkey: no such key",
           "Dictation: hotkey cleared",
       })
    EXPECT_TRUE(log.has(std::string("app_lib::dictation::hotkey|") + line)) << line;
  // A shortcut another program holds is told in plain words; a text that does not parse is not.
  std::lock_guard lock(rig.errors_mutex);
  // Exactly two messages, in the order of the commands. The texts that do not parse appear in the
  // log alone.
  EXPECT_EQ(rig.errors, (std::vector<std::string>{
                            "Another program already uses Ctrl+Alt+D. Choose another dictation shortcut in Settings.",
                            "Another program already uses Alt+Shift+V. Choose another dictation shortcut in Settings.",
                        }));
}

TEST(DictationHotkeys, after_stop_the_slot_empties_the_actions_close_and_a_new_thread_can_start) {
  test::LogCapture log("debug");
  HotkeyRig rig;
  rig.start_with_main();
  rig.hotkeys.stop_dictation_hotkey_thread();
  // The closed action channel is how the reader learns of the end.
  EXPECT_EQ(rig.actions->receive_for(10s).status, rt::ReceiveStatus::closed);
  EXPECT_FALSE(rig.hotkeys.command_sender());
  EXPECT_TRUE(log.has("app_lib::dictation::hotkey|Dictation: hotkey thread stopping"));
  EXPECT_TRUE(rig.keyboard->wait_bound("CmdRight", true)) << "the fake keeps what the ended hook held";
  // Drops the leftover of the ended hook, so the map holds only what the next thread binds.
  rig.keyboard->bound.clear();
  // The old channel was closed by the stop, so the new thread needs one of its own.
  rig.actions = std::make_shared<DictationActionChannel>();
  rig.start_with_main("Ctrl+Space");
  EXPECT_EQ(rig.keyboard->hooks_made, 2);
  rig.sync_with_main("Ctrl+Space");
}

// The installer over the fake hook, a toggle that only counts its calls, and the state.
struct InstallRig {
  HotkeyRig keys;
  // Time stands still until a test advances it, so the periodic microphone check runs without real
  // waiting.
  rt::VirtualClock clock;
  DictationStatusHub state;
  std::atomic<int> toggles{0};
  DictationToggle toggle{state, [this] {
                           DictationToggleParts p;
                           // `settings` is declared further down and does not exist yet when this
                           // lambda is made. It may therefore be called only after the rig is
                           // complete.
                           p.load_settings = [this] { return settings; };
                           p.acquire_capture = [this](std::optional<std::string>) -> Status {
                             // Counts and then refuses, so a press gets as far as asking for the
                             // microphone but no recording starts.
                             ++toggles;
                             return fail("counted");
                           };
                           return p;
                         }()};
  DictationSettings settings = [] {
    DictationSettings s;
    s.enabled = true;
    s.mode = DictationMode::toggle;
    return s;
  }();
  std::mutex mutex;
  std::vector<std::string> events;
  // One element per request, in order. An empty one means that no microphone is to be held.
  std::vector<std::optional<ReadyMicrophone>> holds;
  std::atomic<bool> recording{false};
  // Last among the members, because it refers to the state, the hotkeys and the toggle, and its
  // parts reach the rest through `this`.
  DictationShortcutInstaller installer{state, keys.hotkeys, toggle, parts(), clock};

  InstallRig() {
    keys.generation = 0;  // the state's counter
    DictationReportHooks h;
    // Keeps the event names and drops their data. The lock is there because an event may come from
    // another thread than the test's.
    h.emit_all = [this](std::string_view event, const nlohmann::json&) {
      std::lock_guard lock(mutex);
      events.emplace_back(event);
    };
    state.connect(std::move(h));
  }
  ShortcutInstallerParts parts() {
    ShortcutInstallerParts p;
    p.load_settings = [this] { return settings; };
    // The real check and not a fake, so the tests see which shortcut texts the program accepts.
    p.parses = parses_as_hotkey_text;
    p.hold_microphone_ready = [this](std::optional<ReadyMicrophone> request) {
      std::lock_guard lock(mutex);
      holds.push_back(std::move(request));
    };
    p.recording_active = [this] { return recording.load(); };
    p.preferred_microphone = [] { return std::optional<std::string>("USB Mic"); };
    return p;
  }
  // The map is sorted by text, so the result does not depend on the order of binding: "CmdRight"
  // comes before "Ctrl+Alt+V".
  std::vector<std::string> bound() {
    std::lock_guard lock(keys.keyboard->mutex);
    std::vector<std::string> out;
    for (const auto& [text, id] : keys.keyboard->bound) out.push_back(text);
    return out;
  }
};

TEST(DictationShortcutInstaller, binds_what_the_settings_allow_and_a_press_reaches_the_toggle_once) {
  InstallRig rig;
  rig.settings.shortcut = "Shift+A";  // not acceptable: bound as CmdRight
  // Given with blanks around it and expected below without them, so the installer has to trim the
  // text before binding it.
  rig.settings.pasteLastShortcut = "  Ctrl+Alt+V ";
  rig.settings.editShortcut = " Ctrl+Alt ";  // modifiers only: not bound
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  ASSERT_TRUE(rig.keys.keyboard->wait_bound("Ctrl+Alt+V", true));
  ASSERT_TRUE(rig.keys.keyboard->wait_bound("CmdRight", true));
  EXPECT_EQ(rig.bound(), (std::vector<std::string>{"CmdRight", "Ctrl+Alt+V"}));

  // A second installation keeps the running thread and its one action task.
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  auto sender = rig.keys.hotkeys.command_sender();
  ASSERT_TRUE(sender);
  auto done = std::make_shared<rt::Channel<std::monostate>>();
  ASSERT_TRUE(sender->send(BindShortcut{"CmdRight", done}));  // after the installation's own
  // The reply means the commands of the second installation are finished, so the press below
  // cannot fall between a release and a new binding.
  ASSERT_TRUE(done->receive_for(10s));
  ASSERT_TRUE(rig.keys.keyboard->key("CmdRight", true));
  ASSERT_TRUE(rig.keys.keyboard->wait_taken());
  // The toggle is called some time after the key was taken, so this polls for up to 5 seconds.
  for (int i = 0; i < 1000 && rig.toggles.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Both are stopped before counting, so a second call caused by a doubled action task would still
  // be included.
  rig.keys.hotkeys.shutdown();
  rig.toggle.stop();
  EXPECT_EQ(rig.toggles.load(), 1);
  EXPECT_EQ(rig.keys.keyboard->hooks_made, 1);
}

TEST(DictationShortcutInstaller, switching_off_cancels_and_stops_and_suspending_releases_every_shortcut) {
  InstallRig rig;
  // Before any installation there is no thread to ask, which is an error and not a silent success.
  EXPECT_EQ(rig.installer.suspend_dictation_hotkey().error_text(), kHotkeyBackendNotRunning);
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  ASSERT_TRUE(rig.keys.keyboard->wait_bound("CmdRight", true));
  // The rig names no shortcuts, so these two are the defaults.
  ASSERT_TRUE(rig.keys.keyboard->wait_bound("Alt+Shift+V", true));
  ASSERT_TRUE(rig.installer.suspend_dictation_hotkey());
  // Checked without waiting: suspending must return only after the releases are done.
  EXPECT_TRUE(rig.bound().empty());

  rig.settings.enabled = false;
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  for (int i = 0; i < 1000 && rig.keys.hotkeys.command_sender(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(rig.keys.hotkeys.command_sender()) << "the thread has stopped";
  {
    std::lock_guard lock(rig.mutex);
    // The exact list shows that the first installation and the suspension sent nothing, and that
    // switching off reports the status before the cancel.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"dictation-status", "dictation-cancelled"}));
  }
  // Starts at 0 and is raised once by the cancel, so that work begun earlier can be recognised as
  // out of date.
  EXPECT_EQ(rig.state.generation.load(), 1u);

  // Enabled again: a new thread binds anew. Without a hook: the page is told.
  rig.settings.enabled = true;
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  // Suspending had emptied the map, so a bound CmdRight can only come from the new thread.
  ASSERT_TRUE(rig.keys.keyboard->wait_bound("CmdRight", true));
  rig.keys.hotkeys.shutdown();
  rig.keys.hook_fails = true;
  // A second set of hotkeys over the same rig. `hook_fails` is already set, so its attempt to make
  // a hook fails.
  DictationHotkeys none{rig.keys.environment()};
  DictationShortcutInstaller without_hook{rig.state, none, rig.toggle, rig.parts(), rig.clock};
  without_hook.install_dictation_hotkeys(rig.keys.app, rig.settings);
  std::lock_guard lock(rig.mutex);
  EXPECT_EQ(rig.events.back(), "dictation-needs-permission");
}

TEST(DictationShortcutInstaller, the_microphone_keeper_holds_the_preferred_microphone_except_while_recording) {
  InstallRig rig;
  rig.settings.keepMicReady = true;
  rig.installer.init_dictation_at_startup(rig.keys.app);
  // One pass of the keeper: wait until it sleeps, let a second go by, then wait until it sleeps
  // again. Without the last wait the test could change the settings in the middle of a pass.
  auto tick = [&] {
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
    rig.clock.advance(1s);
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  };
  tick();
  // Changed while the keeper sleeps, so the whole next pass sees the new value.
  rig.recording = true;
  tick();
  rig.recording = false;
  rig.settings.keepMicReady = false;
  rig.installer.install_dictation_hotkeys(rig.keys.app, rig.settings);
  tick();
  std::lock_guard lock(rig.mutex);
  // Three ticks give three requests, so the keeper asks once per second even when nothing changed:
  // the second and third are both empty. The count also shows that installing again adds no
  // request.
  ASSERT_EQ(rig.holds.size(), 3u);
  ASSERT_TRUE(rig.holds[0].has_value());
  EXPECT_EQ(rig.holds[0]->name, std::optional<std::string>("USB Mic"));
  EXPECT_FALSE(rig.holds[1].has_value()) << "a recording owns the microphone";
  EXPECT_FALSE(rig.holds[2].has_value()) << "switched off";
}

}  // namespace
}  // namespace vl::dictation

namespace vl::dictation {
namespace {

TEST(X11KeyboardHook, without_an_x_server_the_hook_says_why) {
  // Each row gives the X display, the Wayland display and the expected error. The first two differ
  // only in the Wayland name, which alone decides the wording; the third names a display that
  // cannot be opened.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "", "no display: global shortcuts need an X server"},
      {"", "wayland-0", "this Wayland session has no X server (XWayland) for global shortcuts"},
      {":4711", "", "cannot open the X display :4711"},
  };
  for (const auto& [display, wayland, error] : cases) {
    test::ScopedEnv x("DISPLAY", display);
    test::ScopedEnv w("WAYLAND_DISPLAY", wayland);
    auto hook = create_x11_keyboard_hook();
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error_text(), error);
  }
  test::ScopedEnv x("DISPLAY", "");
  HotkeyEnvironment env;
  // The other fields stay at their defaults, which is enough only because making the hook fails
  // before a thread could use them.
  env.create_hook = create_x11_keyboard_hook;
  DictationHotkeys hotkeys(std::move(env));
  shell::App app;
  // The same failure seen one level up: with the real hook factory, a missing display gives false
  // instead of a running thread.
  EXPECT_FALSE(hotkeys.spawn_dictation_hotkey_thread(app, std::make_shared<DictationActionChannel>()));
}

}  // namespace
}  // namespace vl::dictation
