/*
 * Tests the commands behind the dictation pill: status, dismissal, copying, capabilities and
 * speech settings. A status is fed into the hub, and the commands read it back or reset it, while
 * the hub's reports land in a list of strings. Hiding the pill and writing the clipboard go
 * through hooks that only count or store. The tests compare whole answers as text, with failures
 * marked by a prefix.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "app/handlers/dictation_status_commands.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"

namespace vl::dictation {
namespace {

// The five commands over a real status hub whose reports are recorded, and a clipboard kept as
// a string.
struct StatusCommandsRig {
  shell::App app;
  std::shared_ptr<DictationStatusHub> hub = std::make_shared<DictationStatusHub>();
  std::vector<std::string> events;
  int hidden = 0;
  // Empty means nothing was written, which differs from an empty text having been copied. The next
  // two steer the hooks: a set error makes each clipboard write fail, and an empty preference
  // stands for no chosen language.
  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;
  std::optional<std::string> preference;
  std::map<std::string, CommandFn, std::less<>> commands;

  StatusCommandsRig() {
    DictationReportHooks reports;
    // Keeps each report as the event name, a space and the payload, so one string comparison
    // checks both.
    reports.emit_all = [this](std::string_view event, const nlohmann::json& payload) {
      events.push_back(std::string(event) + " " + payload.dump());
    };
    hub->connect(reports);
    auto hooks = std::make_shared<DictationStatusHooks>();
    hooks->hub = hub;
    hooks->hide_pill = [this](shell::App&) { ++hidden; };
    hooks->write_clipboard = [this](const std::string& text) -> Status {
      // The error is answered before the text is kept, so a failed write leaves the recorded
      // clipboard as it was.
      if (clipboard_error) return fail(*clipboard_error);
      clipboard = text;
      return ok();
    };
    hooks->language_preference = [this] { return preference; };
    for (auto& [name, fn] : dictation_status_commands(hooks)) commands.emplace(std::string(name), fn);
  }

  // The map's transparent comparison lets a string_view be looked up directly. The name has to
  // exist, because the result is used without a check.
  CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, std::string(name), std::move(args), "dictation-pill");
    return commands.find(name)->second(context);
  }
  // Folds success and failure into one string: the compact JSON, or the error text after "error:
  // ".
  std::string answer(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto out = call(name, std::move(args));
    return out ? json::dump_compact(*out) : "error: " + out.error_text();
  }
};

TEST(DictationStatusCommands, status_answers_idle_until_reported_then_the_stored_object) {
  StatusCommandsRig rig;
  EXPECT_EQ(rig.commands.size(), 5u);
  EXPECT_EQ(rig.answer("dictation_status"), R"({"state":"idle"})");
  rig.hub->dictation_status_event({{"state", "result"}, {"text", "Hi."}, {"delivery", "manual"}});
  // The keys come back in alphabetical order, not as reported, because a plain JSON object sorts
  // them.
  EXPECT_EQ(rig.answer("dictation_status"), R"({"delivery":"manual","state":"result","text":"Hi."})");
}

TEST(DictationStatusCommands, dismiss_closes_only_a_result_or_an_error) {
  struct Case {
    nlohmann::json status;
    bool dismissed;
  };
  // The null row stands for a hub that was never given a status. The state must match exactly:
  // "Result", the number 5 and a missing state are left alone, without an error.
  const Case cases[] = {
      {nullptr, false},
      {{{"state", "listening"}}, false},
      {{{"state", "working"}}, false},
      {{{"state", "Result"}}, false},
      {{{"state", 5}}, false},
      {{{"text", "no state"}}, false},
      {{{"state", "result"}, {"text", "x"}}, true},
      {{{"state", "error"}, {"message", "x"}}, true},
  };
  for (const Case& c : cases) {
    StatusCommandsRig rig;
    if (!c.status.is_null()) rig.hub->dictation_status_event(c.status);
    // Feeding the status raises a report of its own, which must not be counted for the dismissal.
    rig.events.clear();
    // The answer is null whether or not something was closed, so only the pill count and the
    // reports tell the cases apart.
    EXPECT_EQ(rig.answer("dictation_dismiss"), "null");
    EXPECT_EQ(rig.hidden, c.dismissed ? 1 : 0) << c.status.dump();
    if (c.dismissed) {
      EXPECT_EQ(rig.events, std::vector<std::string>{R"(dictation-status {"state":"idle"})"});
      EXPECT_EQ(rig.answer("dictation_status"), R"({"state":"idle"})");
      // A second dismissal right after does nothing.
      EXPECT_EQ(rig.answer("dictation_dismiss"), "null");
      EXPECT_EQ(rig.hidden, 1);
      EXPECT_EQ(rig.events.size(), 1u);
    } else {
      EXPECT_TRUE(rig.events.empty()) << c.status.dump();
    }
  }
}

TEST(DictationStatusCommands, copy_puts_the_text_as_given_and_reports_the_clipboards_error) {
  StatusCommandsRig rig;
  EXPECT_EQ(rig.answer("dictation_copy", {{"text", "line one\nline two\n  ü"}}), "null");
  EXPECT_EQ(rig.clipboard, "line one\nline two\n  ü");
  EXPECT_TRUE(rig.events.empty()) << "the status is not touched";

  // Emptied so that a write by one of the refused calls would show.
  rig.clipboard.reset();
  // A missing text and a number in its place share this beginning; the reasons after it differ, so
  // only the prefix is compared.
  EXPECT_EQ(rig.answer("dictation_copy", nlohmann::json::object()).rfind("error: invalid args `text`", 0), 0u);
  EXPECT_EQ(rig.answer("dictation_copy", {{"text", 3}}).rfind("error: invalid args `text`", 0), 0u);
  EXPECT_FALSE(rig.clipboard) << "nothing is written before the argument is read";

  rig.clipboard_error = "The clipboard needs an X11 desktop session";
  EXPECT_EQ(rig.answer("dictation_copy", {{"text", "x"}}), "error: The clipboard needs an X11 desktop session");
}

TEST(DictationStatusCommands, capabilities_and_speech_settings) {
  StatusCommandsRig rig;
  // Without a preference the language is an empty string, so the key is present in either case.
  EXPECT_EQ(rig.answer("dictation_capabilities"),
            R"({"appleSpeech":false,"correctionWatcher":false,"clipboardRestore":false,"safePaste":true,"language":""})");
  // Set after the commands were made, which shows that the preference is read at each call.
  rig.preference = "auto";
  EXPECT_EQ(rig.answer("dictation_capabilities"),
            R"({"appleSpeech":false,"correctionWatcher":false,"clipboardRestore":false,"safePaste":true,"language":"auto"})");
  EXPECT_EQ(rig.answer("dictation_speech_settings"), "error: This integration is available on macOS");
}

}  // namespace
}  // namespace vl::dictation
