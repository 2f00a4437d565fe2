// A take with the AI clean-up switched on, in the real program: the summary model is an Ollama
// model on a loopback peer that speaks Ollama's wire format and answers with the dictated words
// punctuated, so the delivered text is the model's.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "support/loopback_server.hpp"
#include "ui/dictation_desktop/x_keyboard.hpp"
#include "ui/dictation_take/take_launch.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Dictation on with the AI clean-up, and a speech model that hears four words per stretch.
std::filesystem::path cleanup_launch(const TempDir& dir) {
  return dictation_launch(dir, {{"streaming", false}, {"autoInsert", false}, {"cleanup", "medium"}},
                          {"<unk>", ws("one"), ws("two"), ws("three"), ws("four"), "<blk>"},
                          {{0, 5, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 1}, {3, 3, 4, 1}});
}

// The loopback Ollama: the model runs here, and its chat reply is the transcript with a capital
// first letter and a full stop.
class EchoingOllama {
 public:
  EchoingOllama() {
    server_.server().Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"license":"","modelfile":"","parameters":"","template":"",)"
                      R"("details":{"format":"gguf","family":"llama","parameter_size":"3.2B"},)"
                      R"("model_info":{"llama.context_length":8192}})",
                      "application/json");
    });
    server_.server().Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body);
      const std::string user = body["messages"][1]["content"];
      const std::string open = "<transcript>\n";
      const auto from = user.find(open) + open.size();
      std::string text = user.substr(from, user.find("\n</transcript>") - from);
      if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      text += ".";
      {
        std::lock_guard lock(mutex_);
        replies_.push_back(text);
      }
      res.set_content(nlohmann::json{{"model", body["model"]},
                                     {"created_at", "2025-01-01T00:00:00Z"},
                                     {"message", {{"role", "assistant"}, {"content", text}}},
                                     {"done_reason", "stop"},
                                     {"done", true}}
                          .dump(),
                      "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

TEST(DictationTake, the_ai_clean_up_delivers_the_local_model_text) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under an X server (tests/ui/with-xvfb)";
  TempDir dir;
  EchoingOllama ollama;
  RunningApp::Options options;
  options.headless = false;
  options.reuse_dir = cleanup_launch(dir);
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_TRUE(app.wait_for_log("Dictation hotkey bound: Ctrl+Alt+D", 60s)) << app.log();
  ASSERT_TRUE(app.wait_for_log("Dictation: speech model warm in", 60s)) << app.log();
  const nlohmann::json model = {
      {"provider", "ollama"}, {"model", "llama3.2"}, {"whisperModel", "base"}, {"ollamaEndpoint", ollama.url()}};
  auto saved = app.call("api_save_model_config", model.dump());
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  EventStream main(app);
  XClient x;

  x.press({XK_Control_L, XK_Alt_L, XK_d});
  ASSERT_FALSE(main.until("dictation-started").empty()) << app.log();
  auto speech = speak(dir, "one two three four, then a pause");
  ASSERT_TRUE(speech);
  ASSERT_TRUE(speech->wait(30s));
  x.release({XK_Control_L, XK_Alt_L, XK_d});

  auto finished = main.until("dictation-result", "dictation-", 60s);
  const auto result = std::find_if(finished.begin(), finished.end(), [](const auto& e) {
    return e.first == "dictation-result";
  });
  ASSERT_NE(result, finished.end()) << app.log();
  const auto replies = ollama.replies();
  ASSERT_EQ(replies.size(), 1u) << result->second.dump() << app.log();
  EXPECT_TRUE(replies[0].starts_with("One two three four")) << replies[0];
  EXPECT_EQ(result->second["text"], replies[0]) << result->second.dump();
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test
