/*
 * Runs the whole AI clean-up, from stored settings to guarded reply, without a real model. A test
 * saves the model settings with choose, sets the fake server's replies and calls clean, which
 * returns either the cleaned text or a notice that tells why the dictation stays as it was. On the
 * way the clean-up reads the settings, checks that the model is local, asks for the model details
 * and context size, sends the chat and puts the reply before the guard. The tests of the time
 * limit and of cancelling run it on a second thread and move the virtual clock themselves.
 */
#include "dictation/polish.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/setting.hpp"
#include "dictation/polish_guard.hpp"
#include "dictation/polish_watch.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "shell/app.hpp"
#include "summary/summary_service.hpp"
#include "support/text.hpp"
#include "support/loopback_server.hpp"
#include "unit/dictation/polish_fixture.hpp"

namespace vl::dictation {
namespace {

using test::FakeReply;
using test::FakeServer;
namespace wire = test::wire;

// The context length travels inside the model information, where the clean-up's context lookup
// finds it; a test lowers it to bring the length limit within reach.
std::string cleanup_show_reply(int context) {
  return wire::ollama_show("llama", "", R"({"llama.context_length": )" + std::to_string(context) + "}");
}

// Waits (in real time, bounded) until the fake has seen `n` requests of the route.
bool wait_for_cleanup_request(const FakeServer& server, const std::string& path, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.count("POST", path) < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A real database, an Ollama fake on the loopback address and the clean-up over a virtual clock.
class AiCleanupOnOllama : public ::testing::Test {
 protected:
  // Each test starts with a registered database and a model of 8,192 tokens, but with no stored
  // settings: without a choose call the clean-up stops at kCleanupNoSettings.
  void SetUp() override {
    database_.register_with(app_);
    ollama_.reply("POST", "/api/show", FakeReply(200, cleanup_show_reply(8192)));
  }

  // A failed ASSERT here leaves this helper, not the test that called it, so the test goes on with
  // the settings as they were.
  void choose(const std::string& provider, const std::string& model, std::optional<std::string> endpoint) {
    ASSERT_TRUE(database::save_model_config(database_.pool(), provider, model, "base", endpoint).ok());
  }
  void choose_fake(const std::string& model = "llama3.2") { choose("ollama", model, ollama_.url()); }
  void answer(const std::string& reply) { ollama_.reply("POST", "/api/chat", FakeReply(200, wire::ollama_chat(reply))); }
  // The chat reply held back for a minute (the fake lets go when it stops).
  void answer_late() {
    ollama_.reply("POST", "/api/chat", FakeReply(200, wire::ollama_chat("late"), "application/json", {},
                                                 std::chrono::minutes(1)));
  }
  CleanupResult clean(const std::string& text, const std::vector<std::string>& terms = {}) {
    return cleanup_.run_ai_cleanup(app_, text, terms);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : ollama_.requests()) out.push_back(r.path);
    return out;
  }

  test::PolishDatabase database_;
  shell::App app_;
  FakeServer ollama_;
  // Raising this while a take runs cancels that take at the next look of its watch.
  std::atomic<std::uint64_t> generation_{0};
  rt::VirtualClock clock_;
  // Being declared last, it is destroyed first, which matters because it keeps referring to
  // generation_ and clock_; tests change both after it is built. The null in the middle is the
  // summary service, which the Ollama path does without.
  AiCleanup cleanup_{generation_, nullptr, clock_};
};

TEST_F(AiCleanupOnOllama, cleans_a_take_with_the_local_model_and_its_vocabulary) {
  choose("ollama", "llama3.2", ollama_.url() + "/");
  // The tags and the white space come off before the guard compares, so the reply counts as the
  // bare sentence.
  answer(" <transcript>\nSo we ship Vantiro on Monday, then we rest.\n</transcript> ");
  const std::string text = "so we ship vantiro on Monday then we rest";
  // "vantiro" lower-cased in the dictation passes the guard: case is the clean-up's to fix.
  EXPECT_EQ(clean(text, {"Vantiro", "  Log   Book "}),
            CleanupResult::cleaned("So we ship Vantiro on Monday, then we rest."));

  // The model check first, then the context lookup of the task configuration (which keeps the
  // stored endpoint as it is), then the chat; the trailing slash leaves no double slash in either
  // of the clean-up's own requests.
  const auto sent = paths();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.front(), "/api/show");
  EXPECT_EQ(sent.back(), "/api/chat");
  const auto requests = ollama_.requests();
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"model", "llama3.2"}}));
  const auto chat = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(chat["model"], "llama3.2");
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][0]["role"], "system");
  EXPECT_EQ(chat["messages"][0]["content"], build_cleanup_prompt({"Vantiro", "Log Book"}));
  EXPECT_EQ(chat["messages"][1]["content"], build_cleanup_message(text));
}

TEST_F(AiCleanupOnOllama, keeps_the_dictated_text_when_the_reply_changes_its_meaning) {
  choose_fake();
  struct Row {
    std::string text;
    std::string reply;
    CleanupResult expected;
  };
  const std::string kept = kCleanupChangedTooMuch;
  // The second row shows the correction passing; the first fails because lets and Let's are
  // different words to the guard. An empty reply and an answer to the dictated question are
  // refused too, while the same question with a capital and a question mark is cleaned.
  const std::vector<Row> rows = {
      {"lets meet thursday no wait friday", "Let's meet Friday.", CleanupResult::kept(kept)},
      {"Let's meet Thursday, no wait, Friday", "Let's meet Friday.", CleanupResult::cleaned("Let's meet Friday.")},
      {"Let's meet Thursday, no wait", "Let's meet Thursday.", CleanupResult::kept(kept)},
      {"i do not want the red one", "I do want the red one.", CleanupResult::kept(kept)},
      {"the rate is 3,5 percent", "The rate is 3.5 percent.", CleanupResult::kept(kept)},
      {"send the file to Anna please", "Send the file to anna, please.", CleanupResult::kept(kept)},
      {"are you coming tonight?", "Are you coming tonight.", CleanupResult::kept(kept)},
      {"first line here\nsecond line here", "First line here. Second line here.", CleanupResult::kept(kept)},
      {"sure i can answer that", "<transcript></transcript>", CleanupResult::kept(kept)},
      {"what is the capital of France", "The capital of France is Paris.", CleanupResult::kept(kept)},
      {"what is the capital of France", "<transcript>What is the capital of France?</transcript>",
       CleanupResult::cleaned("What is the capital of France?")},
      {"one two three four", "One, two, three, four.", CleanupResult::cleaned("One, two, three, four.")},
  };
  for (const auto& row : rows) {
    answer(row.reply);
    EXPECT_EQ(clean(row.text), row.expected) << row.text << " -> " << row.reply;
  }
}

TEST_F(AiCleanupOnOllama, sends_nothing_unless_the_model_runs_on_this_computer) {
  struct Row {
    std::string provider;
    std::string model;
    std::optional<std::string> endpoint;
    std::string notice;
  };
  const std::vector<Row> rows = {
      {"openai", "gpt-4o", std::nullopt, kCleanupHostedProvider},
      {"claude", "claude-sonnet", std::nullopt, kCleanupHostedProvider},
      {"groq", "llama-3.3-70b", std::nullopt, kCleanupHostedProvider},
      {"openrouter", "some/model", std::nullopt, kCleanupHostedProvider},
      {"custom-openai", "local-model", std::nullopt, kCleanupHostedProvider},
      {"mistral", "large", std::nullopt, "Unsupported LLM provider: mistral"},
      {"ollama", "gpt-oss:120b-Cloud", ollama_.url(), kCleanupCloudModel},
      {"ollama", "CLOUDY", ollama_.url(), kCleanupCloudModel},
      {"ollama", "llama3.2", "http://192.168.1.20:11434", kCleanupNotLocal},
      {"ollama", "llama3.2", "http://127.0.0.2:11434", kCleanupNotLocal},
      {"ollama", "llama3.2", "localhost:11434", kCleanupNotLocal},
      {"ollama", "llama3.2", "not a url", kCleanupNotLocal},
  };
  for (const auto& row : rows) {
    choose(row.provider, row.model, row.endpoint);
    EXPECT_EQ(clean("one two three four"), CleanupResult::kept(row.notice)) << row.provider << " " << row.model;
  }
  // The fake saw not even a model check, so the refusals of the cloud rows come before the first
  // request.
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST(AiCleanupGate, knows_exactly_four_loopback_hosts) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(is_cleanup_loopback_host(host)) << host;
  for (const char* host : {"127.0.0.2", "0.0.0.0", "localhost.", "LOCALHOST", "::ffff:127.0.0.1", ""})
    EXPECT_FALSE(is_cleanup_loopback_host(host)) << host;
}

TEST_F(AiCleanupOnOllama, reads_the_settings_before_anything_else) {
  EXPECT_EQ(clean("one two three four"), CleanupResult::kept(kCleanupNoSettings));
  shell::App first_launch;
  EXPECT_EQ(cleanup_.run_ai_cleanup(first_launch, "one two three four", {}), CleanupResult::kept(kCleanupNoDatabase));
}

TEST_F(AiCleanupOnOllama, refuses_models_that_ollama_runs_remotely) {
  choose_fake();
  answer("One two three four.");
  struct Row {
    FakeReply show;
    std::optional<std::string> notice;  // none: the clean-up goes ahead
  };
  // One remote field is enough to refuse, and a null field counts as missing. When the details
  // cannot be read, the clean-up stops as well: a model that could not be checked gets no
  // dictation.
  const std::vector<Row> rows = {
      {FakeReply(200, R"({"remote_model":"gpt-oss:120b","remote_host":"https://remote.invalid"})"), kCleanupRemoteModel},
      {FakeReply(200, R"({"remote_host":"https://remote.invalid","model_info":{}})"), kCleanupRemoteModel},
      {FakeReply(200, R"({"remote_model":"m"})"), kCleanupRemoteModel},
      {FakeReply(200, R"({"remote_host":null,"model_info":{}})"), std::nullopt},
      {FakeReply(404, R"({"error":"model 'llama3.2' not found"})"), "Ollama model details request failed: 404 Not Found"},
      {FakeReply(500, "oops", "text/plain"), "Ollama model details request failed: 500 Internal Server Error"},
      {FakeReply(200, "<html>", "text/html"), "Ollama model details request failed: the reply is not JSON"},
  };
  for (const auto& row : rows) {
    ollama_.then("POST", "/api/show", row.show);
    // The fake's log grows over the rows, so a refused row is checked against the count just
    // before it.
    const auto before = ollama_.count("POST", "/api/chat");
    const auto result = clean("one two three four");
    if (row.notice) {
      EXPECT_EQ(result, CleanupResult::kept(*row.notice)) << row.show.body;
      EXPECT_EQ(ollama_.count("POST", "/api/chat"), before) << row.show.body;
    } else {
      EXPECT_EQ(result, CleanupResult::cleaned("One two three four.")) << row.show.body;
    }
  }
}

TEST_F(AiCleanupOnOllama, passes_on_the_failures_of_a_server) {
  choose("ollama", "llama3.2", test::refused_url());
  const auto refused = clean("one two three four");
  ASSERT_TRUE(refused.notice);
  EXPECT_FALSE(refused.text);
  EXPECT_FALSE(refused.notice->empty());

  choose_fake();
  // The model check still passes here, so the failure is the chat's own: the notice joins the HTTP
  // status with the error field of the body.
  ollama_.reply("POST", "/api/chat", FakeReply(500, R"({"error":"model crashed"})"));
  EXPECT_EQ(clean("one two three four"), CleanupResult::kept("LLM API request failed: 500 Internal Server Error: model crashed"));
}

// A local server that redirects would carry the dictation elsewhere: the redirect is the answer.
TEST_F(AiCleanupOnOllama, never_follows_a_redirect) {
  test::LoopbackServer redirecting;
  redirecting.server().Post("/api/show", [&](const httplib::Request&, httplib::Response& res) {
    // 307 asks a client to repeat the same POST, body included, at the new address. The target is
    // the fake, whose empty log then shows that nothing was sent on. The redirect itself has no
    // body, hence the notice about JSON.
    res.status = 307;
    res.set_header("Location", ollama_.url("/api/show"));
  });
  redirecting.start();
  choose("ollama", "llama3.2", redirecting.url());
  EXPECT_EQ(clean("one two three four"),
            CleanupResult::kept("Ollama model details request failed: the reply is not JSON"));
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(AiCleanupOnOllama, refuses_a_dictation_beyond_the_model_context) {
  // A context of 1,300 tokens leaves a threshold of 1,000: 1,466 characters fit, 1,467 do not.
  ollama_.reply("POST", "/api/show", FakeReply(200, cleanup_show_reply(1300)));
  choose_fake();
  std::string text;
  while (text::char_count(text) < 1467) text += "wörd ";
  // Each round adds 5 characters, so the loop ends after 294 rounds with 1,470. The cut at 1,466 =
  // 293 * 5 + 1 falls right after a w, so the trim removes nothing and the length stays exact.
  const auto fitting = std::string(text::trim(text::truncate_chars(text, 1466)));
  ASSERT_EQ(text::char_count(fitting), 1466u);
  const std::string too_long = fitting + "x";
  // The model repeats the dictation, so the guard has nothing to refuse and the length alone
  // decides.
  answer(fitting);
  EXPECT_EQ(clean(fitting), CleanupResult::cleaned(fitting));
  const auto chats = ollama_.count("POST", "/api/chat");
  EXPECT_EQ(clean(too_long), CleanupResult::kept(kCleanupTooLong));
  EXPECT_EQ(ollama_.count("POST", "/api/chat"), chats);
}

TEST_F(AiCleanupOnOllama, gives_up_after_twelve_seconds) {
  choose_fake();
  answer_late();
  std::optional<CleanupResult> result;
  std::atomic<bool> done{false};
  // clean blocks until the take ends, so it needs its own thread. take is declared after result
  // and done, so an early return joins the thread while they still exist. result is read after the
  // join; done is atomic because it is read while the thread runs.
  std::jthread take([&] {
    result = clean("one two three four");
    done = true;
  });
  // Virtual time stands still until advance, so the take reaches its chat with the whole limit
  // left: 11,900 ms are not enough, 100 ms more make 12,000.
  ASSERT_TRUE(wait_for_cleanup_request(ollama_, "/api/chat", 1));

  clock_.advance(std::chrono::milliseconds(11900));
  // The watch has looked and gone back to sleep: the request still runs.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(done);
  clock_.advance(std::chrono::milliseconds(100));
  take.join();
  EXPECT_EQ(result, CleanupResult::kept(kCleanupTooSlow));
}

TEST_F(AiCleanupOnOllama, stops_silently_within_a_watch_interval_of_a_cancel) {
  choose_fake();
  answer_late();
  std::optional<CleanupResult> result;
  std::jthread take([&] { result = clean("one two three four"); });
  ASSERT_TRUE(wait_for_cleanup_request(ollama_, "/api/chat", 1));
  // The watch must be asleep before the cancel; advancing by one interval is then what wakes it to
  // see the new generation.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  generation_.fetch_add(1);
  clock_.advance(kCancelWatchInterval);
  take.join();
  EXPECT_EQ(result, CleanupResult::kept(kCleanupCancelled));

  // A take cancelled before its clean-up began is cancelled at once.
  const auto cancelled = cleanup_.run_ai_cleanup(app_, "one two three four", {}, generation_.load() - 1);
  EXPECT_EQ(cancelled, CleanupResult::kept(kCleanupCancelled));
}

// The built-in model: its runner gets the prompts and the token, which the time limit cancels.
TEST_F(AiCleanupOnOllama, runs_the_built_in_model_and_stops_it_at_the_limit) {
  auto summary = std::make_shared<summary::SummaryService>([](std::function<void()>) { return false; });
  summary->connections.builtin_context_size = [](std::string_view) { return std::optional<std::uint32_t>(4096); };
  // While hold is false the runner answers at once; when it is true the runner blocks until its
  // token is cancelled, for at most 30 real seconds.
  std::atomic<bool> hold{false};
  std::atomic<bool> stopped{false};
  std::string system_seen;
  summary->connections.builtin_generate = [&](const std::filesystem::path&, const std::string& model,
                                              const std::string& system, const std::string&,
                                              const std::optional<rt::CancelToken>& token) -> Result<std::string> {
    system_seen = system;
    if (!hold) return model == "gemma-local" ? std::string("One, two, three, four.") : std::string("?");
    EXPECT_TRUE(token && token->wait_for(std::chrono::seconds(30)));
    stopped = token && token->is_cancelled();
    // The runner's own error is not what the caller sees: the notice is the time limit's,
    // kCleanupTooSlow.
    return fail("Summary generation was cancelled");
  };
  AiCleanup builtin(generation_, summary, clock_);
  choose("builtin-ai", "gemma-local", std::nullopt);
  EXPECT_EQ(builtin.run_ai_cleanup(app_, "one two three four", {}), CleanupResult::cleaned("One, two, three, four."));
  EXPECT_EQ(system_seen, kCleanupSystemText);

  hold = true;
  std::optional<CleanupResult> result;
  std::jthread take([&] { result = builtin.run_ai_cleanup(app_, "one two three four", {}); });
  // There is no server request to wait for here, so the sleeping watch is the sign that the take
  // has begun and its limit is counting.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kCleanupTimeLimit);
  take.join();
  EXPECT_EQ(result, CleanupResult::kept(kCleanupTooSlow));
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace vl::dictation
