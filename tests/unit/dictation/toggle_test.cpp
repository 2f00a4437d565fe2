/*
 * Drives the dictation toggle from shortcut press to delivered text with every outside part
 * replaced by a fake. The rig turns calls from the toggle and the status hub into lines of one
 * shared list, and the tests compare that list, or parts of it, with the expected order. A script
 * set before or between presses decides what the fakes answer. The first run of the toggle starts
 * a take and the next one finishes it, unless the take is refused, cancelled or ended by its time
 * limit. Timing tests swap in a virtual clock or hold the microphone fake open.
 */
#include "dictation/toggle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vl::dictation {
namespace {

// A take as the fakes play it: what the session gives and what each outside part answers.
struct TakeScript {
  // Defaults under which a plain take runs straight through: enabled, and without sound or
  // streaming. A row changes just the field it is about.
  DictationSettings settings = [] {
    DictationSettings s;
    s.enabled = true;
    s.shortcut = "Ctrl+Alt+D";  // a main key: no modifier-only wait
    s.sound = false;
    s.streaming = false;
    return s;
  }();
  Status acquire = ok();
  Status arm = ok();
  Result<DictationOutcome> outcome = DictationOutcome{"hello there", "hello there", "en", std::nullopt, 42, 1.5F};
  Result<std::string> delivery = std::string("pasted");
  Status history = ok();
  CleanupOutcome cleanup{std::string("AI"), std::nullopt};
  bool recording = false;
  // Runs inside the arm call, before the session turns active, so a test can act in the gap
  // between "acquire" and the listening status.
  std::function<void()> while_arming;
};

// The toggle over fakes that write every outside call as one line.
class ToggleRig {
 public:
  explicit ToggleRig(rt::Clock& clock = rt::default_clock()) : hub(clock), toggle(hub, parts(), clock) {
    // The hub's hooks write the same words as the toggle's parts below, so a line such as "pill
    // card" tells what happened but not which of the two asked for it.
    DictationReportHooks h;
    h.emit_all = [this](std::string_view event, const nlohmann::json& payload) {
      add(std::string(event) + " " + payload.dump());
    };
    h.set_cancel_key = [this](bool bind) { add(bind ? "cancel key on" : "cancel key off"); };
    h.cancel_session = [this] {
      active = false;
      add("session cancelled");
    };
    h.show_pill = [this] { add("pill card"); };
    h.hide_pill = [this] { add("pill hidden"); };
    h.active = [this] { return active.load(); };
    hub.connect(std::move(h));
  }

  // Lines come from the test's thread and from the toggle's own, so the list is touched under the
  // mutex and a waiting test is woken after each line.
  void add(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
    changed.notify_all();
  }
  // Empties the list as it returns it, so the next check sees just the calls made since this one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }
  // Looks through the whole list, so a line written before the wait began counts too. The ten
  // seconds are real time even when the rig runs on a virtual clock; false means the line did not
  // come.
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    });
  }

  TakeScript script;
  // Stands for the session itself: arming sets it, finishing or cancelling clears it. It is atomic
  // because hooks may read it on another thread than the one that changes it.
  std::atomic<bool> active{false};
  std::vector<Entry> recorded;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  DictationStatusHub hub;
  // Declared last on purpose. Its fakes use the fields above, which therefore exist before the
  // toggle is built and are destroyed after it.
  DictationToggle toggle;

 private:
  DictationToggleParts parts() {
    DictationToggleParts p;
    // Copies the script's settings at each call, so a test can change the mode or the shortcut
    // between two presses.
    p.load_settings = [this] { return script.settings; };
    p.parses = parses_as_hotkey_text;
    p.acquire_capture = [this](std::optional<std::string>) -> Status {
      // Refuses before writing "acquire", which is why the row with a running meeting recording
      // expects no such line.
      if (script.recording) return fail(std::string(kRecordingInProgress));
      add("acquire");
      return script.acquire;
    };
    p.arm_capture = [this]() -> Status {
      // The hook comes before the flag: a cancel sent from it finds no active session, yet the
      // session still becomes active right after when arming succeeds.
      if (script.while_arming) script.while_arming();
      if (script.arm) active = true;
      return script.arm;
    };
    p.active = [this] { return active.load(); };
    // Writes the vocabulary it was handed as "word;" pairs, which lets the test see both the
    // custom words and their order.
    p.finish_session = [this](const DictationTakeSettings&, const std::vector<std::string>& vocabulary,
                              std::uint64_t) -> Result<DictationOutcome> {
      active = false;
      std::string words;
      for (const auto& v : vocabulary) words += v + ";";
      add("finish vocabulary " + words);
      return script.outcome;
    };
    p.cancel_session = [this] {
      active = false;
      add("session cancelled");
    };
    // The name "gedit" is followed through the take: it picks the "work" style, lands in the
    // history entry and appears in the delivery line.
    p.capture_foreground_app = [] { return PasteTarget{"gedit", "", 7, 99}; };
    p.ensure_pill_visible = [this] { add("pill compact"); };
    p.show_pill = [this] { add("pill card"); };
    p.hide_pill = [this] { add("pill hidden"); };
    p.set_cancel_key = [this](bool bind) { add(bind ? "cancel key on" : "cancel key off"); };
    p.set_tray_tooltip = [this](bool listening) { add(listening ? "tray listening" : "tray idle"); };
    p.load_custom_vocabulary = [] { return std::vector<std::string>{"Kubernetes"}; };
    // The replacement's target "JSON" is expected in the session's vocabulary after the custom
    // word, giving "Kubernetes;JSON;".
    p.load_replacements = [] { return std::vector<Replacement>{{"r1", "jason", "JSON", false}}; };
    p.resolve_language = [](const DictationSettings& s) { return s.language; };
    p.text.detect_text_language = [](const std::string&, const std::string& language) {
      return language.empty() ? std::string("auto") : language;
    };
    // Each text fake adds its own mark, so the final text spells out the steps and their order:
    // "hello there f:en v r1 tformal" passed fillers, voice commands, one replacement and the
    // formal tone.
    p.text.remove_filler_words = [](const std::string& t, const std::string& l, Cleanup) { return t + " f:" + l; };
    // "scratch that" takes the whole text back.
    p.text.apply_voice_commands = [](const std::string& t, const std::string&) {
      // The filler mark is already there, so the text is "scratch that f:en" by now. Hence the
      // test on the start of the text and not on the whole of it.
      return t.starts_with("scratch that") ? std::string() : t + " v";
    };
    p.text.run_ai_cleanup = [this](const std::string& t, const std::vector<std::string>&, std::uint64_t) {
      CleanupOutcome out = script.cleanup;
      // The scripted text is a mark to append, not the full reply. Without one the outcome carries
      // at most a notice, as when the model gives nothing usable.
      if (out.text) out.text = t + " " + *out.text;
      return out;
    };
    p.text.apply_replacements = [](const std::string& t, const std::vector<Replacement>& r) {
      // Empty text stays empty here and in the tone fake. A mark added to it would turn a
      // scratched take into one with something to deliver.
      return t.empty() ? t : t + " r" + std::to_string(r.size());
    };
    p.text.app_style_category = [](const std::string& app) { return app == "gedit" ? "work" : "other"; };
    p.text.apply_tone_punctuation = [](const std::string& t, Tone tone, const std::string&) {
      return t.empty() ? t : t + " t" + std::string(json_name(tone));
    };
    p.record_history = [this](const Entry& e) {
      recorded.push_back(e);
      return script.history;
    };
    p.deliver = [this](const std::string& text, const PasteTarget& target, const DictationSettings&) {
      add("deliver " + text + " to " + target.app_name);
      return script.delivery;
    };
    p.set_last_result = [this](const std::string& text) { add("last " + text); };
    p.new_id = [] { return std::string("0b7e6c1a-58c4-4bd4-9a38-2f2f1d2b3c4d"); };
    return p;
  }
};

// Gives the first listening status, or an empty string when the take did not get that far.
std::string listening_line(const std::vector<std::string>& calls) {
  for (const auto& c : calls)
    if (c.find("\"listening\"") != std::string::npos) return c;
  return "";
}

TEST(DictationToggle, a_take_starts_listening_then_finishes_through_every_text_step_in_order) {
  ToggleRig rig;
  rig.script.settings.styles = {{"work", Tone::formal}};
  rig.toggle.run_dictation_toggle(false);
  auto calls = rig.take_calls();
  const std::string listening = listening_line(calls);
  // The start time differs from run to run, so it is matched as thirteen digits. The keys stand in
  // alphabetical order because nlohmann's default object sorts them.
  EXPECT_TRUE(std::regex_match(
      listening, std::regex(R"(dictation-status \{"editing":false,"mode":"hold","startedAt":\d{13},"state":"listening"\})")))
      << listening;
  const std::vector<std::string> start = {"acquire", R"(dictation-status {"state":"starting"})", "pill compact",
                                          "cancel key on", "tray listening"};
  // Just the first five calls and the last one are pinned by position; the listening line was
  // matched on its own above.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), start);
  EXPECT_EQ(calls.back(), "dictation-started null");
  EXPECT_EQ(rig.hub.take_id.load(), 1u);

  // The same call as before now finishes the take, because the session is active.
  rig.toggle.run_dictation_toggle(false);
  const std::string text = "hello there f:en v r1 tformal";
  // The order matters: the text is kept as the last result before delivery is tried, and the pill
  // is gone before the text goes to the application. One payload is sent twice, as the status and
  // as the result, and "cancel key off" closes the list.
  const std::vector<std::string> finish = {
      R"(dictation-status {"state":"working"})",
      "tray idle",
      "finish vocabulary Kubernetes;JSON;",
      "last " + text,
      "pill hidden",
      "deliver " + text + " to gedit",
      R"(dictation-status {"delivery":"pasted","notice":null,"state":"idle","text":")" + text + R"(","transcribeMs":42})",
      R"(dictation-result {"delivery":"pasted","notice":null,"state":"idle","text":")" + text + R"(","transcribeMs":42})",
      "cancel key off",
  };
  EXPECT_EQ(rig.take_calls(), finish);
  ASSERT_EQ(rig.recorded.size(), 1u);
  const Entry& e = rig.recorded[0];
  EXPECT_EQ(e.text, text);
  EXPECT_EQ(e.rawText, "hello there");
  EXPECT_EQ(e.appName, "gedit");
  EXPECT_EQ(e.language, "en");
  EXPECT_EQ(e.transcribeMs, 42u);
  // The fraction of a second may be absent or have three, six or nine digits; the offset must be
  // written as +00:00.
  EXPECT_TRUE(std::regex_match(e.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << e.createdAt;
  EXPECT_FALSE(rig.hub.finishing.load());
}

// Each row: what the fakes answer, and the payload or error the take ends with.
struct FinishCase {
  const char* name;
  std::function<void(TakeScript&)> setup;
  std::string ends_with;  // the last status sent
  // True when delivery was tried, even if it failed: the clipboard error row ends as "manual" and
  // still counts.
  bool delivered;
  bool recorded;
};

TEST(DictationToggle, a_finished_take_ends_with_one_result_or_one_error) {
  const std::string mic_notice = kInterruptionNotice;
  const std::vector<FinishCase> cases = {
      {"nothing heard",
       [](TakeScript& s) { s.outcome = DictationOutcome{}; },
       R"({"message":"No speech heard. Try again a little closer to your microphone.","state":"error"})", false,
       false},
      {"the session failed", [](TakeScript& s) { s.outcome = fail("Whisper transcription failed: x"); },
       R"({"message":"Whisper transcription failed: x","state":"error"})", false, false},
      {"the steps leave nothing",
       [](TakeScript& s) { s.outcome = DictationOutcome{"scratch that", "scratch that", "en", std::nullopt, 5, 1.0F}; },
       R"({"state":"idle"})", false, false},
      {"copied without auto-insert",
       [](TakeScript& s) { s.delivery = std::string("copied"); },
       R"({"delivery":"copied","notice":null,"state":"result","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, true},
      {"a failed delivery is manual with its error",
       [](TakeScript& s) { s.delivery = fail("Could not write the clipboard"); },
       R"({"delivery":"manual","notice":"Could not write the clipboard","state":"result","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, true},
      {"a failed history write still delivers, with its error",
       [](TakeScript& s) { s.history = fail("Failed to persist dictation history: disk full"); },
       R"({"delivery":"pasted","notice":"Failed to persist dictation history: disk full","state":"idle","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, true},
      {"history off records nothing",
       [](TakeScript& s) { s.settings.saveHistory = false; },
       R"({"delivery":"pasted","notice":null,"state":"idle","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, false},
      {"medium clean-up with four words runs the model",
       [](TakeScript& s) { s.settings.cleanup = Cleanup::medium; },
       R"({"delivery":"pasted","notice":null,"state":"idle","text":"hello there f:en v AI r1 tnatural","transcribeMs":42})",
       true, true},
      {"the microphone notice wins over the clean-up's",
       [mic_notice](TakeScript& s) {
         // Four words reach the clean-up, "hello there" plus the marks "f:en" and "v". As the
         // model returns no text, the take goes on with what it had, and "AI" is missing from the
         // expected result.
         s.settings.cleanup = Cleanup::medium;
         s.cleanup = CleanupOutcome{std::nullopt, "Light cleanup used. The AI edit took too long."};
         // The payload has room for one notice, so this row sets both and expects the session's.
         s.outcome = DictationOutcome{"hello there", "hello there", "en", mic_notice, 42, 1.5F};
       },
       R"({"delivery":"pasted","notice":")" + mic_notice + R"(","state":"idle","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, true},
      {"a clean-up notice is kept when there is none",
       [](TakeScript& s) {
         s.settings.cleanup = Cleanup::medium;
         s.cleanup = CleanupOutcome{std::nullopt, "Light cleanup used. The AI edit took too long."};
       },
       R"({"delivery":"pasted","notice":"Light cleanup used. The AI edit took too long.","state":"idle","text":"hello there f:en v r1 tnatural","transcribeMs":42})",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleRig rig;
    c.setup(rig.script);
    // Starts the take; its calls are thrown away so that the checks below see the finishing alone.
    rig.toggle.run_dictation_toggle(false);
    (void)rig.take_calls();
    rig.toggle.run_dictation_toggle(false);
    // The expected literal is parsed and dumped again, so the two sides are compared in the same
    // key order and spacing.
    EXPECT_EQ(rig.hub.status().dump(), nlohmann::json::parse(c.ends_with).dump());
    const auto calls = rig.take_calls();
    const bool delivered = std::any_of(calls.begin(), calls.end(), [](const std::string& l) { return l.starts_with("deliver "); });
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(!rig.recorded.empty(), c.recorded);
    const bool card = std::find(calls.begin(), calls.end(), "pill card") != calls.end();
    // The card is expected when the user still has something to do or read: a "result" state, as
    // after "copied", or an error. A pasted text ends in "idle" and must not bring it up.
    const bool shown_for_copy = c.delivered && c.ends_with.find("\"result\"") != std::string::npos;
    EXPECT_EQ(card, shown_for_copy || c.ends_with.find("\"error\"") != std::string::npos);
    EXPECT_FALSE(rig.hub.finishing.load());
  }
}

TEST(DictationToggle, refused_and_failed_starts_report_one_error_and_leave_nothing_listening) {
  struct StartCase {
    const char* name;
    std::function<void(TakeScript&)> setup;
    bool editing;
    // The complete list of calls, in order, so an extra call fails the row as surely as a missing
    // one.
    std::vector<std::string> calls;
  };
  // The rows differ in how far the start gets. An editing take has already acquired the capture
  // and must cancel it; a refused recording has nothing to cancel; a disabled dictation makes no
  // logged call at all. After a failure the cancel key is released before the error goes out.
  const std::vector<StartCase> cases = {
      {"a meeting recording runs", [](TakeScript& s) { s.recording = true; }, false,
       {"cancel key off",
        R"(dictation-status {"message":"a meeting recording is in progress; dictation is unavailable","state":"error"})",
        "pill card", R"(dictation-error "a meeting recording is in progress; dictation is unavailable")"}},
      {"an editing take", [](TakeScript&) {}, true,
       {"acquire", "session cancelled", "cancel key off",
        R"(dictation-status {"message":"Editing selected text by voice is available on macOS for now.","state":"error"})",
        "pill card", R"(dictation-error "Editing selected text by voice is available on macOS for now.")"}},
      {"the platform's own speech", [](TakeScript& s) { s.settings.engine = SpeechEngine::apple; }, false,
       {"acquire", R"(dictation-status {"state":"starting"})", "pill compact", "cancel key on", "session cancelled",
        "cancel key off", R"(dictation-status {"message":"This integration is available on macOS","state":"error"})",
        "pill card", R"(dictation-error "This integration is available on macOS")"}},
      {"the microphone does not open", [](TakeScript& s) { s.arm = fail("Timed out opening the microphone"); }, false,
       {"acquire", R"(dictation-status {"state":"starting"})", "pill compact", "cancel key on", "cancel key off",
        R"(dictation-status {"message":"Timed out opening the microphone","state":"error"})", "pill card",
        R"(dictation-error "Timed out opening the microphone")"}},
      {"dictation is off", [](TakeScript& s) { s.settings.enabled = false; }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleRig rig;
    c.setup(rig.script);
    rig.toggle.run_dictation_toggle(c.editing);
    EXPECT_EQ(rig.take_calls(), c.calls);
    EXPECT_FALSE(rig.active.load());
  }
}

TEST(DictationToggle, a_cancel_while_the_microphone_opens_ends_the_start_silently) {
  ToggleRig rig;
  // The cancel lands while arming is under way. Arming then succeeds and sets the session active,
  // so the start has to notice the cancel afterwards and end the session itself.
  rig.script.while_arming = [&] { rig.hub.emit_dictation_cancelled(); };
  rig.toggle.run_dictation_toggle(false);
  const auto calls = rig.take_calls();
  // Being the last line, this also rules out an error or a started event after the cancel.
  EXPECT_EQ(calls.back(), "session cancelled");
  EXPECT_TRUE(listening_line(calls).empty());
  EXPECT_FALSE(rig.active.load());

}

TEST(DictationToggle, shortcuts_follow_the_mode_and_a_release_during_the_start_ends_the_take) {
  ToggleRig rig;
  std::promise<void> released;
  // A shared future can be copied, which std::function needs of the lambda that holds it.
  auto release_seen = released.get_future().share();
  rig.script.while_arming = [release_seen] { release_seen.wait(); };
  auto actions = std::make_shared<DictationActionChannel>();
  rig.toggle.start_dictation_action_task(actions);
  (void)actions->send({DictationHotkeyAction::MainPressed, 0});
  // Once "acquire" is seen the press is being handled and the start will stop at the arming hook.
  // The release sent next is thus certain to arrive during the start.
  ASSERT_TRUE(rig.wait_for("acquire"));
  (void)actions->send({DictationHotkeyAction::MainReleased, 0});
  // Lets arming return. The start completes and the release already in the channel then finishes
  // the take without another press.
  released.set_value();
  ASSERT_TRUE(rig.wait_for("cancel key off"));  // the finishing's last call
  // The finishing flag drops just after that call; presses before it are ignored by design.
  for (int i = 0; i < 1000 && rig.hub.finishing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(rig.hub.finishing.load());
  rig.script.while_arming = nullptr;

  // A release without a take and an old generation's press change nothing.
  (void)rig.take_calls();
  // From here actions are handed over directly, without the channel, so their effect can be
  // checked as soon as the call returns.
  rig.toggle.handle_action({DictationHotkeyAction::MainReleased, 0});
  // The second field is the generation: 0 is taken in this test, 7 is not.
  rig.toggle.handle_action({DictationHotkeyAction::MainPressed, 7});
  EXPECT_TRUE(rig.take_calls().empty());

  // Hold: a second press during the take is ignored. Toggle: presses alternate, releases are ignored.
  rig.toggle.handle_action({DictationHotkeyAction::MainPressed, 0});
  rig.toggle.handle_action({DictationHotkeyAction::MainPressed, 0});
  EXPECT_TRUE(rig.active.load());
  // Changed in the middle of a take. The release that would have ended it in hold mode is now
  // ignored, and the next press ends it.
  rig.script.settings.mode = DictationMode::toggle;
  rig.toggle.handle_action({DictationHotkeyAction::MainReleased, 0});
  EXPECT_TRUE(rig.active.load());
  rig.toggle.handle_action({DictationHotkeyAction::MainPressed, 0});
  EXPECT_FALSE(rig.active.load());
  actions->close();
}

TEST(DictationToggle, a_modifier_only_shortcut_waits_out_its_release_and_a_long_take_is_finished_at_the_limit) {
  // Time stands still unless the test advances it, so a long limit can be tested at once and to
  // the second.
  rt::VirtualClock clock;
  ToggleRig rig(clock);
  rig.script.settings.shortcut = "CmdRight";
  // Needs a thread of its own: the start sleeps on the virtual clock and would block the thread
  // that has to advance it.
  auto start = std::async(std::launch::async, [&] { rig.toggle.run_dictation_toggle(false); });
  // Wait for the sleeper before advancing. If the clock moved first, the start would begin its 200
  // ms afterwards and nothing would wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(listening_line(rig.take_calls()).empty()) << "not before 200 ms";
  clock.advance(std::chrono::milliseconds(200));
  start.get();
  EXPECT_FALSE(listening_line(rig.take_calls()).empty());

  // The limit (and the level stream) now sleep on the clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Stops one second short of the limit to show that nothing ends early; the next second brings
  // the finish.
  clock.advance(kDictationTimeLimit - std::chrono::seconds(1));
  EXPECT_FALSE(rig.has(R"(dictation-status {"state":"working"})"));
  clock.advance(std::chrono::seconds(1));
  // The limit finishes the take on another thread, so the test waits for the line and does not
  // look just once.
  ASSERT_TRUE(rig.wait_for("finish vocabulary"));

  // A take cancelled before its limit is left alone.
  rig.script.settings.shortcut = "Ctrl+Alt+D";
  rig.toggle.run_dictation_toggle(false);
  rig.hub.emit_dictation_cancelled();
  (void)rig.take_calls();
  clock.advance(kDictationTimeLimit);
  rig.toggle.stop();
  // The list was emptied after the cancel, so a "working" line here would mean that the cancelled
  // take's limit had still fired.
  EXPECT_FALSE(rig.has(R"(dictation-status {"state":"working"})"));
}

}  // namespace
}  // namespace vl::dictation
