/*
 * Checks how dictated text reaches another program: it is written to the clipboard, a paste
 * keystroke is sent, and the earlier clipboard text comes back later if the settings ask for it.
 * InjectRig connects the injector to a clipboard and a keyboard held in memory and to a virtual
 * clock, so a test decides when the target reads, when someone else copies and when time runs out.
 * A restore waits on its own thread, so tests first wait for that thread to block before they move
 * the clock, and then poll until no restore is pending.
 */
#include "dictation/inject.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// A clipboard in memory whose reader the test plays: it marks the dictated text as read, or
// copies something else as another program would.
class DeliveryTestClipboard final : public DesktopClipboard {
 public:
  explicit DeliveryTestClipboard(rt::Clock& clock) : clock_(clock) {}

  Result<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    if (read_error) return fail("no text");
    return text_;
  }
  Result<std::uint64_t> write_text(std::string text) override {
    std::lock_guard lock(mutex_);
    if (write_error) return fail("The clipboard is locked");
    text_ = std::move(text);
    writes.push_back(text_);
    changed_.notify_all();
    // The number names this write. wait_read is given it to ask whether this very text was
    // fetched, and a later copy moves change_ past it.
    return ++change_;
  }
  std::uint64_t sequence() const override {
    std::lock_guard lock(mutex_);
    return change_;
  }
  bool wait_read(std::uint64_t change, rt::Clock::TimePoint deadline, const rt::CancelToken& cancel) override {
    // Without this callback a cancel would not wake the wait below. It is registered before mutex_
    // is taken because it locks the same mutex, and locking before the notify keeps the wake-up
    // from slipping in between the check and the sleep.
    cancel.on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    const bool ready = clock_.wait_until(lock, changed_, deadline, [&] {
      return read_ >= change || change_ != change || cancel.is_cancelled();
    });
    --waiting_;
    // A new copy, a cancel and the deadline all end the wait, but only a read gives true. After a
    // copy the wait is ready while read_ is still below change.
    return ready && read_ >= change;
  }

  // The paste target fetched the current text.
  void target_reads() {
    std::lock_guard lock(mutex_);
    read_ = change_;
    changed_.notify_all();
  }
  void someone_copies(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++change_;
    changed_.notify_all();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Blocks, in real time, until a restore is inside wait_read. Advancing the virtual clock or
  // copying earlier would race with the start of that wait. The waiter announces itself on the
  // same condition variable, hence notify_all throughout.
  bool wait_for_waiter() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
  }

  bool read_error = false;
  bool write_error = false;
  std::vector<std::string> writes;

 private:
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::uint64_t change_ = 0;
  std::uint64_t read_ = 0;
  int waiting_ = 0;
};

class DeliveryTestKeys final : public PasteKeys {
 public:
  Result<bool> send_paste_keystroke(const PasteTarget& target) override {
    targets.push_back(target);
    return answer;
  }
  // Three outcomes: true makes the delivery pasted, false makes it manual, and an error fails the
  // delivery with the same text.
  Result<bool> answer = true;
  std::vector<PasteTarget> targets;
};

struct InjectRig {
  rt::VirtualClock clock;
  DictationStatusHub hub;
  std::shared_ptr<DeliveryTestClipboard> clipboard = std::make_shared<DeliveryTestClipboard>(clock);
  std::shared_ptr<DeliveryTestKeys> keys = std::make_shared<DeliveryTestKeys>();
  std::vector<std::string> events;
  int pills = 0;
  bool listening = false;
  std::optional<std::string> history;
  DictationSettings settings;
  PasteTarget front{.app_name = "gedit", .app_id = "", .target_window = 42, .owner_pid = 7};
  // Declared last and so destroyed first, while the hub, the clock and the fields that its hooks
  // read still exist.
  std::unique_ptr<DictationInjector> injector;

  InjectRig() {
    DictationReportHooks reports;
    reports.emit_all = [this](std::string_view event, const nlohmann::json& payload) {
      // dump() writes object keys in alphabetical order, so the expected strings have "delivery"
      // before "state" and "message" before "state".
      events.push_back(std::string(event) + " " + payload.dump());
    };
    hub.connect(reports);
    InjectorHooks hooks;
    hooks.foreground_app = [this] { return front; };
    hooks.load_settings = [this] { return settings; };
    hooks.latest_history_text = [this] { return history; };
    hooks.show_pill = [this] { ++pills; };
    hooks.take_listening = [this] { return listening; };
    injector = std::make_unique<DictationInjector>(hub, clipboard, keys, hooks, clock, InjectorTimings{4000ms});
  }

  DictationSettings with(bool keep_clipboard, bool auto_insert) {
    DictationSettings s;
    s.keepClipboard = keep_clipboard;
    s.autoInsert = auto_insert;
    return s;
  }
  bool wait_restores_done() {
    // Sleeps in real time, at most 10 s, and leaves the virtual clock alone, so it cannot itself
    // bring on the restore's deadline.
    for (int i = 0; i < 1000 && injector->pending_restores() > 0; ++i) std::this_thread::sleep_for(10ms);
    return injector->pending_restores() == 0;
  }
};

TEST(DictationTerminals, chords_follow_the_window_class_and_program) {
  struct Case {
    const char* window_class;
    const char* app;
    bool terminal;
  };
  // The window class or the program name is enough, each compared whole and without regard to
  // case. A program name loses one ".exe" and then one ".EXE": "tabby.EXE.exe" ends as "tabby",
  // while "tabby.exe.EXE" keeps its ".exe" and no longer matches.
  const Case cases[] = {
      {"XTerm", "xterm", true},
      {"xterm", "", true},
      {"Gnome-terminal", "gnome-terminal-server", true},
      {"konsole", "konsole", true},
      {"PuTTY", "", true},  // letter case aside
      {"org.wezfurlong.wezterm", "", true},
      {"Gedit", "gedit", false},
      {"Firefox", "firefox", false},
      {"", "tabby", true},
      {"", "Tabby", true},
      {"", "tabby.exe", true},
      {"", "tabby.EXE.exe", true},
      {"", "tabby.exe.EXE", false},  // ".exe" first, then ".EXE"
      {"", "tabby.Exe", false},  // that suffix stays
      {"Xterminal", "", false},  // whole strings only
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_terminal_window(c.window_class, c.app), c.terminal) << c.window_class << " / " << c.app;
}

TEST(DictationTerminals, xterm_pastes_its_selection_and_other_terminals_keep_ctrl_shift_v) {
  struct Case {
    const char* res_name;
    const char* res_class;
    const char* app;
    PasteChord chord;
  };
  // The class picks Shift+Insert, not the name: "vlpasteterm" with class XTerm gets it, "xterm"
  // with class URxvt does not. What is left falls to Ctrl+Shift+V if it counts as a terminal and
  // to Ctrl+V if not, also when nothing is known about the window.
  const Case cases[] = {
      {"xterm", "XTerm", "xterm", PasteChord::shift_insert},
      {"vlpasteterm", "XTerm", "xterm", PasteChord::shift_insert},  // -name changes only the name
      {"xterm", "UXTerm", "xterm", PasteChord::shift_insert},
      {"xterm", "uxterm", "", PasteChord::shift_insert},
      // Another terminal named "xterm" (-name, or a launcher's alias) keeps its own chord.
      {"xterm", "URxvt", "urxvt", PasteChord::ctrl_shift_v},
      {"gnome-terminal-server", "Gnome-terminal", "gnome-terminal-server", PasteChord::ctrl_shift_v},
      {"konsole", "konsole", "konsole", PasteChord::ctrl_shift_v},
      {"", "", "tabby", PasteChord::ctrl_shift_v},
      {"gedit", "Gedit", "gedit", PasteChord::ctrl_v},
      {"xterminal", "XTerminal", "", PasteChord::ctrl_v},
      {"", "", "", PasteChord::ctrl_v},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paste_chord_for(c.res_name, c.res_class, c.app), c.chord) << c.res_name << " / " << c.res_class;
  EXPECT_STREQ(chord_name(PasteChord::ctrl_v), "Ctrl+V");
  EXPECT_STREQ(chord_name(PasteChord::ctrl_shift_v), "Ctrl+Shift+V");
  EXPECT_STREQ(chord_name(PasteChord::shift_insert), "Shift+Insert");
}

TEST(DictationLanguage, auto_follows_the_transcription_preference) {
  struct Case {
    const char* setting;
    std::optional<std::string> preference;
    const char* language;
  };
  // Only the exact lower-case "auto" is replaced; "Auto" passes through like a language code.
  const Case cases[] = {
      {"auto", "de", "de"}, {"auto", std::nullopt, "auto"}, {"en", "de", "en"}, {"Auto", "de", "Auto"},
  };
  for (const Case& c : cases) {
    DictationSettings s;
    s.language = c.setting;
    EXPECT_EQ(resolve_dictation_language(s, c.preference), c.language) << c.setting;
  }
}

TEST(DictationDeliveryRules, each_setting_gives_its_delivery_and_clipboard) {
  struct Case {
    const char* name;
    bool keep_clipboard;
    bool auto_insert;
    bool earlier_text;  // "abc" on the clipboard before, else nothing readable
    Result<bool> keystroke;
    DictationDelivery delivery;
    bool restores;
  };
  // A restore needs all of this: the keystroke was sent, the clipboard is not to be kept, and
  // there was readable text before. After a manual delivery the dictated text has to stay, as the
  // user still has to paste it. In the copied row no key is sent, so its keystroke value has no
  // effect.
  const Case cases[] = {
      {"copied", false, false, true, true, DictationDelivery::copied, false},
      {"pasted restores", false, true, true, true, DictationDelivery::pasted, true},
      {"pasted with nothing saved", false, true, false, true, DictationDelivery::pasted, false},
      {"keep clipboard", true, true, true, true, DictationDelivery::pasted, false},
      {"manual", false, true, true, false, DictationDelivery::manual, false},
  };
  for (const Case& c : cases) {
    InjectRig rig;
    if (c.earlier_text) (void)rig.clipboard->write_text("abc");
    else rig.clipboard->read_error = true;
    rig.keys->answer = c.keystroke;
    auto delivered = rig.injector->deliver_dictation_text("Hello there.", rig.front, rig.with(c.keep_clipboard, c.auto_insert));
    ASSERT_TRUE(delivered) << c.name << ": " << delivered.error_text();
    EXPECT_EQ(*delivered, c.delivery) << c.name;
    EXPECT_EQ(rig.keys->targets.size(), c.auto_insert ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.clipboard->text(), "Hello there.") << c.name << ": the dictated text is on the clipboard at first";
    EXPECT_EQ(rig.injector->pending_restores(), c.restores ? 1 : 0) << c.name;
    if (c.restores) {
      // This may come before the restore starts to wait. "abc" was change 1 and the dictated text
      // change 2, so read_ becomes 2 and a wait for 2 that starts later ends at once.
      rig.clipboard->target_reads();
      ASSERT_TRUE(rig.wait_restores_done()) << c.name;
      EXPECT_EQ(rig.clipboard->text(), "abc") << c.name;
    }
  }
}

TEST(DictationDeliveryRules, failures_are_the_delivery_error) {
  InjectRig rig;
  rig.clipboard->write_error = true;
  auto refused = rig.injector->deliver_dictation_text("x", rig.front, rig.with(false, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "The clipboard is locked");
  EXPECT_TRUE(rig.keys->targets.empty()) << "no keystroke after a failed write";

  InjectRig blocked;
  blocked.keys->answer = fail("Paste keystroke was blocked (0 of 4 keys sent)");
  auto answer = blocked.injector->deliver_dictation_text("x", blocked.front, blocked.with(false, true));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error_text(), "Paste keystroke was blocked (0 of 4 keys sent)");
  // The write had succeeded, but a failed keystroke leaves no restore behind.
  EXPECT_EQ(blocked.injector->pending_restores(), 0);
}

// The earlier text must not come back while a slow target has yet to fetch the dictated one.
TEST(DictationClipboardRestore, waits_for_a_slow_reader_then_puts_the_earlier_text_back) {
  InjectRig rig;
  (void)rig.clipboard->write_text("abc");
  ASSERT_TRUE(rig.injector->deliver_dictation_text("dictated", rig.front, rig.with(false, true)));
  ASSERT_TRUE(rig.clipboard->wait_for_waiter());
  rig.clock.advance(2s);
  EXPECT_EQ(rig.clipboard->text(), "dictated") << "well past 800 ms the target has not read yet";
  EXPECT_EQ(rig.injector->pending_restores(), 1);
  rig.clipboard->target_reads();
  ASSERT_TRUE(rig.wait_restores_done());
  EXPECT_EQ(rig.clipboard->text(), "abc");
}

TEST(DictationClipboardRestore, a_target_that_never_reads_gets_the_bound_and_a_later_copy_stays) {
  InjectRig silent;
  (void)silent.clipboard->write_text("abc");
  ASSERT_TRUE(silent.injector->deliver_dictation_text("dictated", silent.front, silent.with(false, true)));
  ASSERT_TRUE(silent.clipboard->wait_for_waiter());
  // The rig's bound is 4000 ms: at 3900 the dictated text must still be there, and 200 ms later,
  // at 4100, the restore goes ahead without a read.
  silent.clock.advance(3900ms);
  EXPECT_EQ(silent.clipboard->text(), "dictated");
  silent.clock.advance(200ms);
  ASSERT_TRUE(silent.wait_restores_done());
  EXPECT_EQ(silent.clipboard->text(), "abc");

  InjectRig copied;
  (void)copied.clipboard->write_text("abc");
  ASSERT_TRUE(copied.injector->deliver_dictation_text("dictated", copied.front, copied.with(false, true)));
  ASSERT_TRUE(copied.clipboard->wait_for_waiter());
  // The copy makes change 3 while the restore waits for 2. wait_read gives false here just as it
  // does at the deadline; what differs is the clipboard's sequence, which is still 2 after a
  // timeout.
  copied.clipboard->someone_copies("the user's copy");
  ASSERT_TRUE(copied.wait_restores_done());
  EXPECT_EQ(copied.clipboard->text(), "the user's copy");

  // A stop ends a waiting restore without writing.
  InjectRig stopped;
  (void)stopped.clipboard->write_text("abc");
  ASSERT_TRUE(stopped.injector->deliver_dictation_text("dictated", stopped.front, stopped.with(false, true)));
  ASSERT_TRUE(stopped.clipboard->wait_for_waiter());
  stopped.injector->stop();
  // Checked without polling: stop() returns only when no restore is pending.
  EXPECT_EQ(stopped.injector->pending_restores(), 0);
  EXPECT_EQ(stopped.clipboard->text(), "dictated");
}

TEST(DictationPasteLast, refuses_while_dictation_is_busy_and_emits_nothing) {
  InjectRig rig;
  // Gives the calls something to paste, so that their silence comes from the refusals. Each block
  // below sets up one reason alone.
  rig.injector->set_last_result("last one");
  rig.listening = true;
  rig.injector->paste_last_dictation_result();
  rig.listening = false;
  rig.hub.finishing = true;
  rig.injector->paste_last_dictation_result();
  rig.hub.finishing = false;
  {
    std::lock_guard held(rig.hub.toggle_lock);
    // The call has to give up when the lock is taken. Waiting for it would never end, as this
    // thread holds it.
    rig.injector->paste_last_dictation_result();
  }
  EXPECT_TRUE(rig.keys->targets.empty());
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.clipboard->writes.empty());
}

TEST(DictationPasteLast, pastes_the_last_text_else_the_history_else_reports_nothing) {
  InjectRig rig;
  // Keeping the clipboard means no restore starts, so the clipboard checks below see the pasted
  // text.
  rig.settings = rig.with(true, true);
  rig.injector->paste_last_dictation_result();
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0], R"(dictation-status {"message":"Nothing to paste yet. Dictate something first.","state":"error"})");
  EXPECT_EQ(rig.events[1], R"(dictation-error "Nothing to paste yet. Dictate something first.")");
  EXPECT_TRUE(rig.hub.toggle_lock.try_lock()) << "the permit is given back";
  // Needed after the successful try_lock; a lock still held would make the next paste refuse.
  rig.hub.toggle_lock.unlock();

  // After a restart: the newest history entry; a paste publishes nothing.
  rig.events.clear();
  rig.history = "from history";
  rig.injector->paste_last_dictation_result();
  EXPECT_EQ(rig.clipboard->text(), "from history");
  ASSERT_EQ(rig.keys->targets.size(), 1u);
  EXPECT_EQ(rig.keys->targets[0], rig.front) << "the window in front now";
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.pills, 0);

  // This run's text wins; a manual delivery shows it in the overlay.
  rig.injector->set_last_result("this run");
  rig.keys->answer = false;
  rig.injector->paste_last_dictation_result();
  EXPECT_EQ(rig.clipboard->text(), "this run");
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0], R"(dictation-status {"delivery":"manual","state":"result","text":"this run"})");
  // The hub also keeps the status it sent, so it can be asked for later.
  EXPECT_EQ(rig.hub.status().dump(), R"({"delivery":"manual","state":"result","text":"this run"})");
  EXPECT_EQ(rig.pills, 1);
  EXPECT_EQ(rig.injector->last_result(), "this run") << "paste-last leaves the slot as it was";

  // A failed delivery is reported with its text.
  rig.events.clear();
  rig.keys->answer = fail("Paste keystroke was blocked (2 of 4 keys sent)");
  rig.injector->paste_last_dictation_result();
  ASSERT_EQ(rig.events.size(), 2u);
  // The x delimiter is needed because the text contains )" after "sent", which would end a plain
  // raw string there.
  EXPECT_EQ(rig.events[1], R"x(dictation-error "Paste keystroke was blocked (2 of 4 keys sent)")x");
}

}  // namespace
}  // namespace vl::dictation
