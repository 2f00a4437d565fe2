/*
 * Checks the step that sends selected text and a spoken instruction to a language model and puts
 * the answer in place of the selection. A fake Ollama server answers the model calls, a test
 * database holds the model choice, and one log collects what the hub and the overlay hooks report.
 * The tests follow the path in order: takes refused before the model, failures of the model step,
 * then an answer offered in the overlay or passed to a bridge. The last test uses a virtual clock
 * for the time limit and for a cancel.
 */
#include "dictation/voice_edit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/setting.hpp"
#include "dictation/polish_watch.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "shell/app.hpp"
#include "support/log_capture.hpp"
#include "unit/dictation/polish_fixture.hpp"

namespace vl::dictation {
namespace {

using test::FakeReply;
namespace wire = test::wire;

// What the hub and the voice edit reported, one line each, in order.
struct EditReportLog {
  // Guards the lines, since the edit may run on another thread than the test that reads them.
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns the lines and clears them, so consecutive edits in one test can be compared one by
  // one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  DictationReportHooks hub_hooks() {
    DictationReportHooks h;
    h.emit_all = [this](std::string_view event, const nlohmann::json& payload) {
      add(std::string(event) + " " + payload.dump());
    };
    h.show_pill = [this] { add("pill shown"); };
    h.hide_pill = [this] { add("pill hidden"); };
    return h;
  }
};

DictationOutcome edit_take(std::string text, std::optional<std::string> notice = std::nullopt) {
  DictationOutcome take;
  take.text = std::move(text);
  take.notice = std::move(notice);
  return take;
}

std::string edit_error_line(const std::string& message) { return "dictation-error " + nlohmann::json(message).dump(); }

class VoiceEditOnOllama : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.register_with(app_);
    hub_.connect(log_.hub_hooks());
    // The context length the server reports sets how much text an edit may send. At 1,300 it is
    // small enough for the length test to cross with short strings.
    ollama_.reply("POST", "/api/show",
                  FakeReply(200, wire::ollama_show("llama", "", R"({"llama.context_length": 1300})")));
  }
  void choose(const std::string& provider) {
    ASSERT_TRUE(database::save_model_config(database_.pool(), provider, "llama3.2", "base", ollama_.url()).ok());
  }
  void answer(const std::string& reply) { ollama_.reply("POST", "/api/chat", FakeReply(200, wire::ollama_chat(reply))); }
  void edit(const Result<DictationOutcome>& take, std::optional<EditSelection> selection = EditSelection{"dear anna"}) {
    // Passes the hub's generation as it stands when the edit starts.
    voice_edit_.run_voice_edit(app_, take, std::move(selection), hub_.generation.load());
  }
  // The lines of one error report as the hub sends it.
  static std::vector<std::string> reported(const std::string& message) {
    return {"dictation-status " + nlohmann::json{{"state", "error"}, {"message", message}}.dump(), "pill shown",
            edit_error_line(message)};
  }

  test::PolishDatabase database_;
  shell::App app_;
  test::FakeServer ollama_;
  rt::VirtualClock clock_;
  DictationStatusHub hub_{clock_};
  EditReportLog log_;
  // The third hook is the bridge that replaces a selection. It is null here, so an answer cannot
  // be pasted and has to go to the overlay.
  VoiceEditHooks hooks_{[this](shell::App&) { log_.add("overlay shown"); }, [this](shell::App&) { log_.add("overlay hidden"); }, nullptr};
  // Declared after the hub, hooks and clock it is built from, so it is destroyed before them.
  VoiceEdit voice_edit_{hub_, nullptr, hooks_, clock_};
};

TEST_F(VoiceEditOnOllama, reports_a_take_it_cannot_use_without_asking_the_model) {
  choose("ollama");
  struct Row {
    Result<DictationOutcome> take;
    std::optional<EditSelection> selection;
    std::string message;
  };
  // Each row breaks one condition: the take failed, it carries a microphone notice, its text is
  // empty, or the selection is missing. The empty request list at the end shows that these checks
  // come before any contact with the model server.
  const std::vector<Row> rows = {
      {fail("no dictation session is running"), EditSelection{"x"}, "no dictation session is running"},
      {edit_take("make it formal", "The microphone went completely silent during dictation."), EditSelection{"x"},
       kEditMicrophoneDropped},
      {edit_take(""), EditSelection{"x"}, kEditNoInstruction},
      {edit_take("make it formal"), std::nullopt, kEditSelectionLost},
  };
  for (const auto& row : rows) {
    edit(row.take, row.selection);
    EXPECT_EQ(log_.take(), reported(row.message));
  }
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(VoiceEditOnOllama, reports_each_failure_of_the_model_step) {
  // No model has been chosen yet, so the edit fails for want of settings. The choices that follow
  // build on each other, so the order of the steps counts.
  edit(edit_take("make it formal"));
  EXPECT_EQ(log_.take(), reported(kEditNoSettings));

  choose("openai");
  edit(edit_take("make it formal"));
  EXPECT_EQ(log_.take(), reported("API key not found for openai"));

  choose("ollama");
  ollama_.then("POST", "/api/chat", FakeReply(500, R"({"error":"boom"})"));
  edit(edit_take("make it formal"));
  EXPECT_EQ(log_.take(), reported(std::string(kEditFailedPrefix) + "LLM API request failed: 500 Internal Server Error: boom"));

  // Nothing is left once the tags and the spaces around them are removed, and that counts as an
  // empty reply.
  answer(" <selection></selection> ");
  edit(edit_take("make it formal"));
  EXPECT_EQ(log_.take(), reported(kEditEmptyReply));

  // A context of 1,300 tokens leaves 1,000: 1,466 characters of selection and instruction fit.
  const auto chats = ollama_.count("POST", "/api/chat");
  // 1,001 + 466 = 1,467 characters, one too many. The unchanged request count shows that the text
  // is refused before it is sent; with 1,000 the sum is 1,466 and the request goes out.
  edit(edit_take(std::string(466, 'i')), EditSelection{std::string(1001, 's')});
  EXPECT_EQ(log_.take(), reported(kEditTooLong));
  EXPECT_EQ(ollama_.count("POST", "/api/chat"), chats);
  answer("Dear Anna,");
  edit(edit_take(std::string(466, 'i')), EditSelection{std::string(1000, 's')});
  EXPECT_EQ(ollama_.count("POST", "/api/chat"), chats + 1);
}

TEST_F(VoiceEditOnOllama, offers_the_edited_text_in_the_overlay_when_the_selection_cannot_be_replaced) {
  choose("ollama");
  answer("<selection>\nDear Anna,\n</selection>");
  // A target is set so that the end of the test can show it was used up: afterwards the hub must
  // hold none.
  hub_.set_paste_target(PasteTarget{"gedit", "", 42, 7});
  test::LogCapture warnings("warn");
  edit(edit_take("capitalise the name"));

  // Reads the request as the server got it: the fixed system text first, then the selection and
  // the instruction built into one message.
  const auto chat = nlohmann::json::parse(ollama_.requests().back().body);
  EXPECT_EQ(chat["messages"][0]["content"], kEditSystemText);
  EXPECT_EQ(chat["messages"][1]["content"], build_edit_message("dear anna", "capitalise the name"));
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "overlay hidden",
                             R"(dictation-status {"delivery":"manual","state":"result","text":"Dear Anna,"})",
                             "overlay shown",
                         }));
  // The failed replacement is logged as a warning and not reported as an error, because the user
  // still gets the text in the overlay.
  EXPECT_EQ(warnings.lines(), (std::vector<std::string>{
                                  "app_lib::dictation::commands|Voice edit: could not replace the selection: This "
                                  "integration is available on macOS"}));
  EXPECT_FALSE(hub_.paste_target());
  EXPECT_EQ(hub_.status()["state"], "result");
}

TEST_F(VoiceEditOnOllama, reports_pasted_when_a_bridge_replaces_the_selection) {
  choose("ollama");
  answer("Dear Anna,");
  std::vector<nlohmann::json> requests;
  VoiceEdit bridged(hub_, nullptr,
                    VoiceEditHooks{[this](shell::App&) { log_.add("overlay shown"); }, [this](shell::App&) { log_.add("overlay hidden"); },
                                   [&](shell::App&, const nlohmann::json& request) {
                                     // Records the request and agrees to everything, so the edit
                                     // goes on from the first question to the replacement.
                                     requests.push_back(request);
                                     return ok();
                                   }});
  bridged.run_voice_edit(app_, edit_take("capitalise"), EditSelection{"dear anna", true}, hub_.generation.load());
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "overlay hidden",
                             R"(dictation-status {"delivery":"pasted","state":"idle","text":"Dear Anna,"})",
                         }));
  ASSERT_EQ(requests.size(), 2u);
  // The edit first asks whether the selection is still the text it read, passing on the flag given
  // with the selection. The new text goes out in the second request.
  EXPECT_EQ(requests[0], (nlohmann::json{{"op", "selectionUnchanged"}, {"expected", "dear anna"}, {"viaCopy", true}}));
  EXPECT_EQ(requests[1]["text"], "Dear Anna,");
}

TEST_F(VoiceEditOnOllama, gives_up_after_forty_five_seconds_and_stays_silent_after_a_cancel) {
  choose("ollama");
  // The answer is held back for a minute of real time, so the edit ends by the virtual clock and
  // not by a reply.
  ollama_.reply("POST", "/api/chat", FakeReply(200, wire::ollama_chat("late"), "application/json", {},
                                               std::chrono::minutes(1)));
  // Polls in real time, as the server does not run on the virtual clock. The count covers the
  // whole test, so the second edit waits for two.
  const auto wait_for_chat = [&](std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ollama_.count("POST", "/api/chat") < n && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ollama_.count("POST", "/api/chat") >= n;
  };
  {
    std::jthread take([&] { edit(edit_take("make it formal")); });
    ASSERT_TRUE(wait_for_chat(1));
    // The limit must be sleeping on the clock before the advance, or the time would pass before it
    // began. The thread joins at the end of the block, so the log is complete when it is read.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(kVoiceEditTimeLimit);
  }
  EXPECT_EQ(log_.take(), reported(kEditTooSlow));

  {
    std::jthread take([&] { edit(edit_take("make it formal")); });
    ASSERT_TRUE(wait_for_chat(2));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    hub_.emit_dictation_cancelled();
    // Takes out the lines of the cancel itself; what the log holds later can then be blamed on the
    // edit.
    const auto cancel_lines = log_.take();
    // The edit looks for a cancel at intervals on the clock, so one interval is enough to make it
    // stop.
    clock_.advance(kCancelWatchInterval);
    take.join();
    EXPECT_FALSE(cancel_lines.empty());
  }
  // Neither the late answer nor an error may show up once the user has cancelled.
  EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace vl::dictation
