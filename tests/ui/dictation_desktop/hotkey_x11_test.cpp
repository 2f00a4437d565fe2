// The hotkey thread on a real X server: keys typed through XTest reach it through its root-window
// grabs, a grab another client holds is reported, Escape counts only while it is grabbed.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dictation/hotkey.hpp"
#include "shell/app.hpp"
#include "support/log_capture.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"
#include "support/log.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<unsigned long>;

// Runs the hotkey object against the real keyboard hook and records what its callbacks report. The
// environment holds raw pointers to generation and busy, and its lambdas capture this, so hotkeys
// stays the last member: members are destroyed in reverse order, and it must go while the others
// still exist.
struct XHotkeys {
  // Not a default value: expect_press_and_release checks that a press carries this 3, so the
  // number must really have been read from here.
  std::atomic<std::uint64_t> generation{3};
  std::atomic<bool> busy{false};
  std::atomic<int> cancels{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  shell::App app;
  std::shared_ptr<DictationActionChannel> actions = std::make_shared<DictationActionChannel>();
  std::unique_ptr<DictationHotkeys> hotkeys;

  XHotkeys() {
    HotkeyEnvironment env;
    env.create_hook = create_x11_keyboard_hook;
    env.generation = &generation;
    env.busy = &busy;
    // As the cancel does: it gives Escape back, from the hotkey thread itself.
    env.emit_dictation_cancelled = [this](shell::App&) {
      ++cancels;
      // hotkeys is still null when this lambda is made. It is read only when the callback runs,
      // and the tests spawn the thread after this constructor has finished.
      hotkeys->set_dictation_cancel_key(false);
    };
    env.emit_dictation_error = [this](shell::App&, const std::string& message) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(message);
    };
    hotkeys = std::make_unique<DictationHotkeys>(std::move(env));
  }

  // Sends the main shortcut and waits until the thread has carried out it and everything before.
  void bind_main(std::optional<std::string> text) {
    auto reply = std::make_shared<rt::Channel<std::monostate>>();
    auto sender = hotkeys->command_sender();
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->send(BindShortcut{std::move(text), reply}));
    // An answer means the command was handled, not that the shortcut was bound: a refused one is
    // answered too and shows up in errors and in the log.
    ASSERT_TRUE(reply->receive_for(10s)) << "the hotkey thread answers";
  }
  // Gives nullopt when no message comes within ten seconds, so a lost key fails the caller's check
  // instead of hanging the test.
  std::optional<DictationActionMessage> next() {
    auto got = actions->receive_for(10s);
    return got ? got.value : std::nullopt;
  }
  void expect_press_and_release(test::XClient& x, const Keys& keys, const std::string& what) {
    x.tap(keys);
    auto press = next();
    auto release = next();
    ASSERT_TRUE(press && release) << what;
    EXPECT_EQ(press->action, DictationHotkeyAction::MainPressed) << what;
    EXPECT_EQ(press->generation, 3u) << what;
    EXPECT_EQ(release->action, DictationHotkeyAction::MainReleased) << what;
  }
};

TEST(DictationHotkeysX11, a_typed_shortcut_gives_one_press_and_one_release_whatever_the_locks) {
  test::XClient x;
  XHotkeys h;
  ASSERT_TRUE(h.hotkeys->spawn_dictation_hotkey_thread(h.app, h.actions));
  // Each shortcut is typed three times: with no lock, with Caps Lock, and with both locks. X
  // matches a key grab against the exact modifier state, locks included, so a grab for the plain
  // combination alone would miss the last two.
  const std::tuple<const char*, Keys> cases[] = {
      {"CmdRight", {XK_Super_R}},
      {"Ctrl+Alt+D", {XK_Control_L, XK_Alt_L, XK_d}},
      {"Ctrl+Space", {XK_Control_R, XK_space}},
      {"F5", {XK_F5}},
  };
  for (const auto& [text, keys] : cases) {
    h.bind_main(text);
    h.expect_press_and_release(x, keys, text);
    x.tap({XK_Caps_Lock});
    h.expect_press_and_release(x, keys, std::string(text) + " with Caps Lock on");
    x.tap({XK_Num_Lock});
    h.expect_press_and_release(x, keys, std::string(text) + " with Caps Lock and Num Lock on");
    // Lock keys toggle, so a second tap of each turns it off and the next shortcut starts from the
    // same state.
    x.tap({XK_Caps_Lock});
    x.tap({XK_Num_Lock});
  }
  // Another combination of the same key is not the shortcut; the next real one still is.
  x.tap({XK_Shift_L, XK_F5});
  h.expect_press_and_release(x, {XK_F5}, "F5 after Shift+F5");
}

TEST(DictationHotkeysX11, a_held_key_repeats_as_presses_with_one_release) {
  test::XClient x;
  // Quick repeats, so that a short hold repeats many times.
  ASSERT_TRUE(XkbSetAutoRepeatRate(x.display(), XkbUseCoreKbd, 40, 20));
  // The new rate must have reached the server before the key goes down: the first repeat after 40
  // ms, then one every 20 ms.
  XSync(x.display(), False);
  // The hook is used directly, without the hotkey thread, so that its raw events can be counted.
  auto hook = create_x11_keyboard_hook();
  ASSERT_TRUE(hook) << hook.error_text();
  auto id = (*hook)->register_hotkey("Ctrl+Alt+R");
  ASSERT_TRUE(id) << id.error_text();
  x.press({XK_Control_L, XK_Alt_L, XK_r});
  std::vector<HookKeyEvent> seen;
  // One limit for both loops: what the first uses up is missing from the second.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    for (auto e : (*hook)->take_events()) seen.push_back(e);
    std::this_thread::sleep_for(5ms);
  }
  x.release({XK_Control_L, XK_Alt_L, XK_r});
  // The empty check comes first because back() on an empty vector is undefined. The loop drains
  // presses still queued until the release is the newest event.
  while ((seen.empty() || seen.back().pressed) && std::chrono::steady_clock::now() < deadline) {
    for (auto e : (*hook)->take_events()) seen.push_back(e);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(seen.size(), 5u) << "the server repeated the held key";
  // By default X reports a repeat as a release followed by a press, so a hook that passed those
  // releases on would fail here. With 5 events this checks 0 to 3; the last is checked below.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].pressed) << "event " << i << " of a held key is a press";
    EXPECT_EQ(seen[i].registration, *id);
  }
  EXPECT_FALSE(seen.back().pressed) << "one release at the end";
}

TEST(DictationHotkeysX11, a_shortcut_another_client_holds_is_reported_as_taken) {
  test::LogCapture log("debug");
  test::XClient other;
  // The other program holds the combination with Caps Lock on only: the grabs made before the
  // refusal must be given back as well.
  ASSERT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask | LockMask));
  XHotkeys h;
  ASSERT_TRUE(h.hotkeys->spawn_dictation_hotkey_thread(h.app, h.actions));
  h.bind_main("Ctrl+Alt+T");
  EXPECT_TRUE(log.has("app_lib::dictation::hotkey|Dictation: could not bind 'Ctrl+Alt+T': another program holds this shortcut — it may be "
                      "claimed by another application"))
      << log.text();
  {
    std::lock_guard lock(h.errors_mutex);
    EXPECT_EQ(h.errors, std::vector<std::string>{
                            "Another program already uses Ctrl+Alt+T. Choose another dictation shortcut in Settings."});
  }
  test::XClient third;
  EXPECT_TRUE(third.grab(XK_t, ControlMask | Mod1Mask)) << "nothing of the refused shortcut stays grabbed";
  // Both clients must let go before the next bind, because a single grab left over would refuse
  // the shortcut again.
  third.ungrab(XK_t, ControlMask | Mod1Mask);
  other.ungrab(XK_t, ControlMask | Mod1Mask | LockMask);
  h.bind_main("Ctrl+Alt+T");
  EXPECT_TRUE(log.has("app_lib::dictation::hotkey|🎙️ Dictation hotkey bound: Ctrl+Alt+T")) << log.text();
  // XTest input enters at the server, so it does not matter which client types it.
  h.expect_press_and_release(other, {XK_Control_L, XK_Alt_L, XK_t}, "the freed shortcut");
  // Ours now: the other program is refused in turn.
  EXPECT_FALSE(other.grab(XK_t, ControlMask | Mod1Mask));
}

TEST(DictationHotkeysX11, escape_is_seen_only_while_a_take_holds_it) {
  test::XClient x;
  XHotkeys h;
  ASSERT_TRUE(h.hotkeys->spawn_dictation_hotkey_thread(h.app, h.actions));
  h.bind_main("CmdRight");
  x.tap({XK_Escape});
  // Keys arrive in order, so once this pair is through, the earlier Escape would have been counted
  // as well and cancels can be read.
  h.expect_press_and_release(x, {XK_Super_R}, "after an Escape nobody grabs");
  EXPECT_EQ(h.cancels, 0);
  EXPECT_TRUE(x.grab(XK_Escape, 0)) << "Escape is free for other programs between takes";
  // The probe's own grab must go, or it would keep the hotkey thread from taking Escape below.
  x.ungrab(XK_Escape, 0);

  h.hotkeys->set_dictation_cancel_key(true);
  h.bind_main("CmdRight");  // in order after the cancel key
  EXPECT_FALSE(x.grab(XK_Escape, 0)) << "a take holds Escape";
  x.tap({XK_Escape});
  h.expect_press_and_release(x, {XK_Super_R}, "after the cancel");
  EXPECT_EQ(h.cancels, 1);
  // The cancel released Escape again.
  h.bind_main("CmdRight");
  x.tap({XK_Escape});
  h.expect_press_and_release(x, {XK_Super_R}, "after a second Escape");
  EXPECT_EQ(h.cancels, 1);
}

TEST(DictationHotkeysX11, stopping_gives_every_grab_back) {
  test::XClient x;
  XHotkeys h;
  ASSERT_TRUE(h.hotkeys->spawn_dictation_hotkey_thread(h.app, h.actions));
  h.bind_main("Ctrl+Alt+K");
  h.hotkeys->shutdown();
  // The channel has to be closed, not merely silent: a timeout would give another status.
  EXPECT_EQ(h.actions->receive_for(10s).status, rt::ReceiveStatus::closed);
  EXPECT_TRUE(x.grab(XK_k, ControlMask | Mod1Mask));
}

}  // namespace
}  // namespace vl::dictation
