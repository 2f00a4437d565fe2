/*
 * Drives generate_completion against scripted loopback servers and checks both directions: the
 * route, headers and body that were sent, and the text or error that came back. The fixture points
 * hosted providers at one fake through the environment and self-hosted ones through the parameters
 * it hands out. A test then alters a few parameters, sets a standing answer with reply() or queues
 * answers with then(), and reads the recorded requests. Tests of time limits pass their own
 * client, with limits cut down to seconds and server pauses chosen to lie clearly on one side of
 * them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "support/loopback_server.hpp"
#include "summary/llm_client.hpp"
#include "support/log.hpp"
#include "support/test_env.hpp"

namespace vl::summary {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;

// Points every hosted provider at one fake for the test's lifetime.
class ChatClient : public ::testing::Test {
 protected:
  // A valid starting point for the providers that go over HTTP; tests then spoil or extend single
  // fields. Both endpoints are filled whichever provider is asked for. The Ollama one is the bare
  // server address, while the custom one already contains /v1.
  CompletionParams params(LlmProvider provider) {
    CompletionParams p;
    p.provider = provider;
    p.model_name = "m1";
    p.api_key = "sk-test";
    p.system_prompt = "sys";
    p.user_prompt = "user";
    p.ollama_endpoint = fake.url();
    p.custom_endpoint = fake.url("/v1");
    return p;
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. A body that
  // is not JSON throws and so fails the test.
  nlohmann::json last_body() { return nlohmann::json::parse(fake.requests().back().body); }

  // Has to stay above the address overrides: members are built in declaration order and their
  // initialisers call fake.url(). In reverse order, the overrides are also undone before the
  // server goes away.
  FakeServer fake;
  test::ScopedEnv openai_address{"VANTIRO_OPENAI_BASE_URL", fake.url()};
  test::ScopedEnv groq_address{"VANTIRO_GROQ_BASE_URL", fake.url()};
  test::ScopedEnv anthropic_address{"VANTIRO_ANTHROPIC_BASE_URL", fake.url()};
  test::ScopedEnv openrouter_address{"VANTIRO_OPENROUTER_BASE_URL", fake.url()};
};

TEST_F(ChatClient, each_provider_posts_its_route_and_reads_its_reply_shape) {
  // Two choices, of which only the first counts; its think block and the blanks around it are
  // removed, leaving "Hi".
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({" <think>x</think> Hi ", "ignored"})});
  fake.reply("POST", "/openai/v1/chat/completions", {200, test::wire::openai_chat({"groq"})});
  fake.reply("POST", "/api/v1/chat/completions", {200, test::wire::openai_chat({"router"})});
  // The text is found behind a block of another type. Unlike the other providers' answers, this
  // one keeps its think block and is only trimmed.
  fake.reply("POST", "/v1/messages", {200, test::wire::anthropic_message({{"tool_use", ""}, {"text", "  <think>k</think> claude "}})});
  fake.reply("POST", "/api/chat", {200, test::wire::ollama_chat("<think>p</think>local")});
  const std::tuple<LlmProvider, const char*, const char*> routes[] = {
      {LlmProvider::OpenAI, "/v1/chat/completions", "Hi"},
      {LlmProvider::Groq, "/openai/v1/chat/completions", "groq"},
      {LlmProvider::OpenRouter, "/api/v1/chat/completions", "router"},
      {LlmProvider::CustomOpenAI, "/v1/chat/completions", "Hi"},
      {LlmProvider::Claude, "/v1/messages", "<think>k</think> claude"},
      {LlmProvider::Ollama, "/api/chat", "local"},
  };
  for (const auto& [provider, path, text] : routes) {
    auto reply = generate_completion(params(provider));
    ASSERT_TRUE(reply) << display_name(provider) << ": " << reply.error_text();
    EXPECT_EQ(*reply, text) << display_name(provider);
    const auto request = fake.requests().back();
    EXPECT_EQ(request.path, path);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    if (provider == LlmProvider::Claude) {
      // This provider takes the key in a header of its own, without a bearer header, and the
      // system prompt as a field beside the messages. JSON objects compare without regard to key
      // order, so the literal below pins the content and not the layout.
      EXPECT_EQ(request.header("x-api-key"), "sk-test");
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(request.header("Authorization"), "");
      EXPECT_EQ(last_body(), nlohmann::json::parse(
                                 R"({"max_tokens":16000,"messages":[{"content":"user","role":"user"}],"model":"m1","system":"sys"})"));
    } else {
      EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    }
  }
  auto ollama_body = nlohmann::json::parse(fake.requests().back().body);
  // The smallest window seen here: the two prompts have just seven characters together, and 5120
  // is five steps of 1024.
  EXPECT_EQ(ollama_body["options"]["num_ctx"], 5120);
  // The self-hosted servers are asked to stream; one that answers whole is read all the same.
  EXPECT_EQ(ollama_body["stream"], true);
  EXPECT_EQ(ollama_body["think"], false);
  // The indexes follow the order of `routes` and count on exactly one request for each row, so a
  // row added or moved there changes them.
  for (std::size_t i = 0; i < fake.requests().size(); ++i) {
    const auto body = nlohmann::json::parse(fake.requests()[i].body);
    const bool self_hosted = i == 3 || i == 5;  // the custom endpoint and Ollama above
    EXPECT_EQ(body.value("stream", false), self_hosted) << fake.requests()[i].path;
  }
}

// Scaled down from a CPU server writing one token a second for 200 s against limits of 120 s for
// the first byte and 30 s between pieces: the answer takes many times either limit and completes.
TEST_F(ChatClient, a_slow_streamed_answer_is_read_to_its_end_and_a_stopped_one_fails_with_a_stall) {
  // Eighty pieces 100 ms apart take about 8 s, well past the 1 s and 3 s limits but far under the
  // 60 s one. Each single gap is short, so the call has to succeed.
  LlmHttpClient client;
  client.first_byte_timeout = 1s;
  client.stall_timeout = 3s;
  client.request_timeout = 60s;
  std::vector<std::string> words;
  std::string expected;
  for (int i = 0; i < 80; ++i) {
    words.push_back("w" + std::to_string(i) + " ");
    expected += words.back();
  }
  // The client trims the answer, so the blank after the last word is not expected back.
  expected.pop_back();
  struct Case {
    LlmProvider provider;
    const char* path;
    FakeReply reply;
  };
  std::vector<Case> cases = {
      {LlmProvider::CustomOpenAI, "/v1/chat/completions", {200, "", "text/event-stream", test::wire::openai_chat_events(words)}},
      {LlmProvider::Ollama, "/api/chat", {200, "", "application/x-ndjson", test::wire::ollama_chat_lines(words)}},
  };
  for (auto& c : cases) {
    c.reply.gap = 100ms;
    fake.then("POST", c.path, c.reply);
    auto p = params(c.provider);
    // A plain pointer: the client has to outlive each call made with these parameters.
    p.client = &client;
    const auto start = std::chrono::steady_clock::now();
    auto reply = generate_completion(p);
    ASSERT_TRUE(reply) << display_name(c.provider) << ": " << reply.error_text();
    EXPECT_EQ(*reply, expected) << display_name(c.provider);
    // Guards the test itself: had the answer come faster than the stall limit, it would not show
    // that the limit applies to a gap and not to the whole.
    EXPECT_GT(std::chrono::steady_clock::now() - start, client.stall_timeout) << display_name(c.provider);
    EXPECT_EQ(last_body()["stream"], true);

    // The same server stopping after its first piece for longer than the stall limit.
    FakeReply stopped = c.reply;
    // The pause of 5 s exceeds the 3 s limit. The message names the limit and not the length of
    // the pause, because the call ends while the server is still silent.
    stopped.stall_after = 5s;
    fake.then("POST", c.path, stopped);
    EXPECT_EQ(generate_completion(p).error_text(),
              "LLM answer stalled: the server stopped sending its answer and sent nothing for 3 seconds")
        << display_name(c.provider);
  }
}

// Scaled from a server that sends its head at once and then evaluates the prompt for 45 s or
// 150 s before its first token, against a stall limit of 30 s between pieces: the wait for the
// first token is not a stall. Only a wait past the first-token limit ends the call, said as such.
TEST_F(ChatClient, a_long_prompt_evaluated_after_the_head_is_not_a_stall) {
  // Both evaluation times, 1.5 s and 5 s, exceed the 1 s stall limit and stay below the 8 s
  // allowed for the first token. If the stall clock started with the head, all four calls would
  // fail.
  LlmHttpClient client;
  client.stall_timeout = 1s;
  client.first_token_timeout = 8s;
  client.request_timeout = 20s;
  struct Case {
    LlmProvider provider;
    const char* path;
    FakeReply reply;
  };
  const std::vector<std::string> words = {"evaluated ", "then ", "answered"};
  std::vector<Case> cases = {
      {LlmProvider::CustomOpenAI, "/v1/chat/completions", {200, "", "text/event-stream", test::wire::openai_chat_events(words)}},
      {LlmProvider::Ollama, "/api/chat", {200, "", "application/x-ndjson", test::wire::ollama_chat_lines(words)}},
  };
  for (auto& c : cases)
    for (const auto evaluation : {1500ms, 5000ms}) {
      SCOPED_TRACE(::testing::Message() << display_name(c.provider) << " " << evaluation.count() << " ms");
      FakeReply reply = c.reply;
      reply.head_then = evaluation;
      fake.then("POST", c.path, reply);
      auto p = params(c.provider);
      p.client = &client;
      const auto start = std::chrono::steady_clock::now();
      auto answer = generate_completion(p);
      ASSERT_TRUE(answer) << answer.error_text();
      EXPECT_EQ(*answer, "evaluated then answered");
      // Shows that the server really held the first token back for the whole evaluation time.
      EXPECT_GT(std::chrono::steady_clock::now() - start, evaluation);
    }
  FakeReply never = cases[0].reply;
  never.head_then = 30s;
  fake.then("POST", cases[0].path, never);
  auto p = params(LlmProvider::CustomOpenAI);
  p.client = &client;
  const auto start = std::chrono::steady_clock::now();
  // With a 30 s pause the first-token limit of 8 s runs out. The text speaks of a time-out and not
  // of a stall, since no piece of the answer had arrived.
  EXPECT_EQ(generate_completion(p).error_text(), "LLM request timed out: the server sent nothing for 8 seconds");
  // The bound lies below both the 20 s request limit and the server's 30 s pause, so neither of
  // them can have ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 18s);
}

// Scaled from a server that takes 200 s to its first token and then streams past the 300 s a
// whole answer may take: a stream that is sending is read to its end.
TEST_F(ChatClient, a_stream_that_is_sending_is_never_cut_by_the_request_limit) {
  LlmHttpClient client;
  client.stall_timeout = 2s;
  // The answer needs about 2.8 s: 1 s to the first token, then twelve pieces at 150 ms. That is
  // nearly twice this limit, while the first token and every gap stay within their own limits.
  client.request_timeout = 1500ms;
  client.first_token_timeout = client.request_timeout;
  std::vector<std::string> words(12, "word ");
  FakeReply reply{200, "", "text/event-stream", test::wire::openai_chat_events(words)};
  reply.head_then = 1000ms;
  reply.gap = 150ms;
  fake.then("POST", "/v1/chat/completions", reply);
  auto p = params(LlmProvider::CustomOpenAI);
  p.client = &client;
  auto answer = generate_completion(p);
  ASSERT_TRUE(answer) << answer.error_text();
  // Each piece holds one "w", so the count shows that all twelve arrived whatever happens to the
  // blanks.
  EXPECT_EQ(std::count(answer->begin(), answer->end(), 'w'), 12);
}

// A server killed in the middle of its streamed answer: the answer's read fails with the
// transport's own words, which the page says as a server gone away.
TEST_F(ChatClient, a_server_gone_in_the_middle_of_its_answer_is_a_failed_read) {
  test::LoopbackServer killed;
  // The handler is registered before start(), so the route exists when the first request comes in.
  killed.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      const std::string first = test::wire::openai_chat_events({"half "}).front();
      sink.write(first.data(), first.size());
      return false;  // the connection closes without the rest
    });
  });
  killed.start();
  auto p = params(LlmProvider::CustomOpenAI);
  p.custom_endpoint = killed.url("/v1");
  const auto failed = generate_completion(p).error_text();
  // The piece that did arrive is not passed off as an answer: a broken read is an error even after
  // good text. It shares its opening words with real parse errors, so the transport's own phrase
  // is checked as well.
  EXPECT_TRUE(failed.starts_with("Failed to parse LLM response: ")) << failed;
  EXPECT_NE(failed.find("transfer closed with"), std::string::npos) << failed;
}

TEST_F(ChatClient, a_server_that_cannot_stream_is_asked_for_the_whole_answer) {
  // This refusal is special: its message says that streaming is not supported, so the same request
  // is sent once more without the "stream" field. The two queued replies are used in that order.
  fake.then("POST", "/v1/chat/completions", {400, R"({"error":{"message":"Streaming is not supported"}})"});
  fake.then("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"whole"})});
  auto reply = generate_completion(params(LlmProvider::CustomOpenAI));
  ASSERT_TRUE(reply) << reply.error_text();
  EXPECT_EQ(*reply, "whole");
  ASSERT_EQ(fake.count("POST", "/v1/chat/completions"), 2u);
  EXPECT_FALSE(last_body().contains("stream"));

  // Any other refusal is the answer; a stream that ends with an error carries the server's text.
  fake.then("POST", "/v1/chat/completions", {400, R"({"error":{"message":"bad model"}})"});
  // Also a 400, but the message does not speak of streaming, so it is reported at once. The count
  // at the end confirms that there was no second attempt.
  EXPECT_EQ(generate_completion(params(LlmProvider::CustomOpenAI)).error_text(),
            "LLM API request failed: 400 Bad Request: bad model");
  fake.then("POST", "/v1/chat/completions",
            {200, "", "text/event-stream",
             {"data: {\"error\":{\"message\":\"the request exceeds the available context size (512 tokens)\"}}\n\n"}});
  // The HTTP status was 200, so the message has no status in it, only the text found inside the
  // stream.
  EXPECT_EQ(generate_completion(params(LlmProvider::CustomOpenAI)).error_text(),
            "LLM API request failed: the request exceeds the available context size (512 tokens)");
  fake.then("POST", "/api/chat", {200, "{\"error\":\"model 'm1' not found\"}\n", "application/x-ndjson"});
  EXPECT_EQ(generate_completion(params(LlmProvider::Ollama)).error_text(), "LLM API request failed: model 'm1' not found");
  // Two requests for the repeated call and one for each of the two failures after it; the Ollama
  // call went to another path.
  EXPECT_EQ(fake.count("POST", "/v1/chat/completions"), 4u);
}

TEST_F(ChatClient, only_the_custom_endpoint_sends_options_and_extra_headers) {
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"ok"})});
  // The same options are first set for a hosted provider, where they are dropped without an error;
  // the second half sends them to the custom endpoint.
  auto p = params(LlmProvider::OpenAI);
  p.max_tokens = 500;
  p.temperature = 0.7f;
  p.extra_headers = std::map<std::string, std::string>{{"X-Extra", "1"}};
  ASSERT_TRUE(generate_completion(p));
  EXPECT_FALSE(last_body().contains("max_tokens"));
  EXPECT_EQ(fake.requests().back().header("X-Extra"), "");

  p.provider = LlmProvider::CustomOpenAI;
  p.custom_endpoint = fake.url("/v1///");
  p.extra_headers = std::map<std::string, std::string>{
      {"authorization", "Bearer stolen"}, {"Content-Type", "text/plain"}, {"X-Bad", "a\nb"}, {"X-Extra", "1"}};
  ASSERT_TRUE(generate_completion(p));
  // The caller's headers cannot replace the client's own: "authorization" is caught despite its
  // lower case, and the content type stays JSON. A value with a line break costs only that header,
  // as X-Extra is still sent.
  const auto request = fake.requests().back();
  EXPECT_EQ(request.path, "/v1/chat/completions") << "trailing slashes removed";
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Extra"), "1");
  EXPECT_FALSE(request.headers.count("X-Bad"));
  EXPECT_EQ(last_body()["max_tokens"], 500);
  // The raw text is searched because the spelling matters: 0.7f widened to double would be written
  // as 0.699999988079071. The closing brace in the pattern also shows that no top_p follows while
  // it is unset.
  EXPECT_NE(request.body.find("\"temperature\":0.7}"), std::string::npos) << "sent as set, not widened: " << request.body;

  p.temperature = 0.2f;
  p.top_p = 0.95f;
  ASSERT_TRUE(generate_completion(p));
  EXPECT_NE(fake.requests().back().body.find("\"temperature\":0.2,\"top_p\":0.95}"), std::string::npos)
      << fake.requests().back().body;
}

TEST_F(ChatClient, ollama_keeps_the_endpoint_as_given_and_sizes_the_context) {
  fake.reply("POST", "//api/chat", {200, test::wire::ollama_chat("ok")});
  auto p = params(LlmProvider::Ollama);
  // The slash is kept, unlike the custom endpoint's trailing slashes, so the route appended to it
  // yields a double slash. The fake answers exactly that path.
  p.ollama_endpoint = fake.url("/");
  p.system_prompt = std::string(2000, 'a');
  p.user_prompt = std::string(926, 'b');
  ASSERT_TRUE(generate_completion(p));
  EXPECT_EQ(fake.requests().back().path, "//api/chat");
  // The prompts have 2000 + 926 = 2926 characters together, which lifts the window by one step of
  // 1024 over the 5120 that the short prompts get.
  EXPECT_EQ(last_body()["options"]["num_ctx"], 6144);
}

TEST_F(ChatClient, answers_each_failure_with_its_text) {
  const std::string error_body = R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})";
  struct Case {
    const char* name;
    LlmProvider provider;
    FakeReply reply;
    std::string expected_prefix;
  };
  // Covers refusals by status and replies with 200 whose body is of no use. A server message is
  // added to the status only where the body has one, so the HTML page yields just the status. One
  // raw string needs the delimiter j because its text contains a parenthesis followed by a quote,
  // which would end a plain one.
  const Case cases[] = {
      {"status and the server's message", LlmProvider::OpenAI, {401, error_body},
       "LLM API request failed: 401 Unauthorized: Incorrect API key"},
      {"message as a plain string", LlmProvider::Ollama, {404, R"({"error":"model 'm1' not found"})"},
       "LLM API request failed: 404 Not Found: model 'm1' not found"},
      {"context exceeded", LlmProvider::Groq,
       {400, R"j({"error":{"code":400,"message":"request (5864 tokens) exceeds the available context size (256 tokens)","type":"exceed_context_size_error"}})j"},
       "LLM API request failed: 400 Bad Request: request (5864 tokens) exceeds the available context size (256 tokens)"},
      {"a page instead of JSON", LlmProvider::OpenAI, {502, "<html><body>upstream</body></html>", "text/html"},
       "LLM API request failed: 502 Bad Gateway"},
      {"no choices", LlmProvider::OpenAI, {200, R"({"choices":[]})"}, "No content in LLM response"},
      {"null content", LlmProvider::OpenAI, {200, R"({"choices":[{"message":{"content":null}}]})"},
       "Failed to parse LLM response: invalid type: null, expected a string at line 1 column "},
      {"duplicate key", LlmProvider::Ollama, {200, R"({"message":{"content":"a","content":"b"}})"},
       "Failed to parse LLM response: duplicate field `content`"},
      {"missing content", LlmProvider::Ollama, {200, R"({"message":{"role":"assistant"}})"},
       "Failed to parse LLM response: missing field `content`"},
      {"not json", LlmProvider::Groq, {200, "<html>"}, "Failed to parse LLM response: "},
      {"no text block", LlmProvider::Claude, {200, test::wire::anthropic_message({})}, "No text content in LLM response"},
  };
  for (const auto& c : cases) {
    // Has to agree with the routes the client uses; a provider without a branch of its own falls
    // through to Ollama's path.
    const char* path = c.provider == LlmProvider::OpenAI ? "/v1/chat/completions"
                       : c.provider == LlmProvider::Groq ? "/openai/v1/chat/completions"
                       : c.provider == LlmProvider::Claude ? "/v1/messages"
                                                            : "/api/chat";
    fake.reply("POST", path, c.reply);
    auto reply = generate_completion(params(c.provider));
    ASSERT_FALSE(reply) << c.name;
    // Refusals are compared in full. The other texts may end in a parser position or detail, so
    // only their beginning is fixed.
    if (c.expected_prefix.starts_with("LLM API request failed: "))
      EXPECT_EQ(reply.error_text(), c.expected_prefix) << c.name;
    else
      EXPECT_EQ(reply.error_text().substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << reply.error_text();
  }
}

TEST_F(ChatClient, sends_no_credential_header_without_a_key) {
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"ok"})});
  fake.reply("POST", "/api/chat", {200, test::wire::ollama_chat("ok")});
  for (auto provider : {LlmProvider::CustomOpenAI, LlmProvider::Ollama, LlmProvider::OpenAI})
    for (const char* key : {"", "  "}) {
      auto p = params(provider);
      p.api_key = key;
      ASSERT_TRUE(generate_completion(p)) << display_name(provider);
      EXPECT_FALSE(fake.requests().back().headers.count("Authorization")) << display_name(provider) << " key '" << key << "'";
    }
}

TEST_F(ChatClient, a_full_chat_address_as_the_custom_endpoint_is_used_as_it_stands) {
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"ok"})});
  // All four spellings must end in one path; appending the route blindly would repeat it for the
  // first two.
  for (const char* path : {"/v1/chat/completions", "/v1/chat/completions/", "/v1", "/v1/"}) {
    auto p = params(LlmProvider::CustomOpenAI);
    p.custom_endpoint = fake.url(path);
    auto reply = generate_completion(p);
    ASSERT_TRUE(reply) << path << ": " << reply.error_text();
    EXPECT_EQ(fake.requests().back().path, "/v1/chat/completions") << path;
  }
}

TEST_F(ChatClient, a_server_that_sends_nothing_is_left_long_before_the_overall_limit) {
  // The overall request limit keeps its default; only the three limits on silence are shortened,
  // so one of them must end each call.
  LlmHttpClient client;
  client.first_byte_timeout = 1s;
  client.first_token_timeout = 1s;
  client.stall_timeout = 1s;
  auto p = params(LlmProvider::CustomOpenAI);
  p.client = &client;
  // Silent before the head, then silent between two pieces of the body.
  fake.then("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"late"}), "application/json", {}, 20s});
  // The first piece arrives and the second is held back for 20 s, so this call fails as a stall
  // while the one before it fails as a time-out.
  fake.then("POST", "/v1/chat/completions", {200, "", "application/json", {"{\"choices\":", "[]}"}, 0ms, 20s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(generate_completion(p).error_text(), "LLM request timed out: the server sent nothing for 1 seconds");
  EXPECT_EQ(generate_completion(p).error_text(),
            "LLM answer stalled: the server stopped sending its answer and sent nothing for 1 seconds");
  // Two waits of about 1 s each; the bound is far below the 20 s for which the server stays
  // silent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(ChatClient, refuses_bad_parameters_before_sending) {
  auto p = params(LlmProvider::CustomOpenAI);
  // An unset endpoint and an empty one differ: this is reported as not configured, while the empty
  // string further down gets as far as a send that fails.
  p.custom_endpoint.reset();
  EXPECT_EQ(generate_completion(p).error_text(), "Custom OpenAI endpoint not configured");
  p = params(LlmProvider::Claude);
  p.api_key = "sk\nx";
  // The same kind of bad key has two texts, depending on whether it would go into the provider's
  // own key header or into the bearer header.
  EXPECT_EQ(generate_completion(p).error_text(), "Invalid API key format");
  p = params(LlmProvider::Groq);
  p.api_key = "sk\rx";
  EXPECT_EQ(generate_completion(p).error_text(), "Invalid authorization header");
  p = params(LlmProvider::CustomOpenAI);
  p.custom_endpoint = "";
  // rfind with position 0 tests for a prefix; what follows is the transport's own text.
  EXPECT_EQ(generate_completion(p).error_text().rfind("Failed to send request to LLM: ", 0), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChatClient, a_cancelled_token_stops_every_provider_before_any_request) {
  rt::CancelToken token;
  token.cancel();
  // The built-in provider has no data folder set here, which would be an error of its own. Getting
  // the cancellation text shows that the token is looked at first.
  for (auto provider : {LlmProvider::OpenAI, LlmProvider::Claude, LlmProvider::Ollama, LlmProvider::BuiltInAI}) {
    auto p = params(provider);
    p.cancellation_token = token;
    EXPECT_EQ(generate_completion(p).error_text(), "Summary generation was cancelled");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChatClient, built_in_model_needs_its_folder_and_a_runner) {
  // Follows the order of the checks: first the folder setting, then the presence of a runner, and
  // only then the runner itself, whose error is passed on unchanged.
  auto p = params(LlmProvider::BuiltInAI);
  EXPECT_EQ(generate_completion(p).error_text(), "app_data_dir is required for BuiltInAI provider");
  p.app_data_dir = "/nonexistent";
  EXPECT_EQ(generate_completion(p).error_text(), builtin_unavailable_text());
  p.builtin_generator = [](auto&&, const std::string& model, auto&&, auto&&, auto&&) -> Result<std::string> {
    return fail("Generation failed: no model " + model);
  };
  EXPECT_EQ(generate_completion(p).error_text(), "Generation failed: no model m1");
}

TEST_F(ChatClient, cancel_during_the_request_answers_without_waiting_for_the_server) {
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"late"}), "application/json", {}, 10s});
  rt::CancelToken token;
  auto p = params(LlmProvider::OpenAI);
  // The parameters hold a copy of the token, yet cancelling the original stops the call, so copies
  // share their state.
  p.cancellation_token = token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = generate_completion(p);
  // Taken before the join so that only the call is measured. The join itself is required, as
  // destroying a joinable thread ends the process.
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(reply.error_text(), "Summary generation was cancelled");
  EXPECT_LT(took, 5s) << "answered long before the server's 10 s";
}

TEST_F(ChatClient, names_time_outs_and_refused_connections) {
  fake.reply("POST", "/v1/chat/completions", {200, test::wire::openai_chat({"late"}), "application/json", {}, 10s});
  LlmHttpClient quick;
  // The hosted provider is asked for a whole answer, so this one limit covers the call and is the
  // one named in the text.
  quick.request_timeout = 2s;
  auto p = params(LlmProvider::OpenAI);
  p.client = &quick;
  EXPECT_EQ(generate_completion(p).error_text(), "LLM request timed out after 2 seconds");

  // Head sent, body stalls: a read failure, not the time-out error.
  fake.reply("POST", "/v1/chat/completions", {200, "", "application/json", {"{\"choices\":", "[]}"}, 0ms, 10s});
  EXPECT_EQ(generate_completion(p).error_text().rfind("Failed to parse LLM response: ", 0), 0u);
  // The status is already known to be 500, but the body breaks off before it can be read, so the
  // text falls back to "Unknown error" without the status.
  fake.reply("POST", "/v1/chat/completions", {500, "", "text/plain", {"oops", "!"}, 0ms, 10s});
  EXPECT_EQ(generate_completion(p).error_text(), "LLM API request failed: Unknown error");

  p = params(LlmProvider::Ollama);
  p.ollama_endpoint = test::refused_url();
  EXPECT_EQ(generate_completion(p).error_text().rfind("Failed to send request to LLM: ", 0), 0u);
}

TEST_F(ChatClient, never_logs_prompts_or_keys) {
  fake.reply("POST", "/v1/chat/completions", {401, R"({"error":"bad key"})"});
  // Declared before the sink that captures it by reference, and the sink is removed before this
  // string goes out of scope; otherwise later log lines would write to a dead object.
  std::string logged;
  // The lowest level lets everything through, so a leak in a debug line would be seen too.
  log::set_filter("trace");
  log::set_sink([&](log::Level, std::string_view, std::string_view message) { logged += std::string(message) + "\n"; });
  auto p = params(LlmProvider::OpenAI);
  p.api_key = "sk-secret-123";
  p.user_prompt = "confidential transcript";
  auto reply = generate_completion(p);
  log::set_sink({});
  log::set_filter("error");
  // Shows that the sink really received the request's line; without it the searches below would
  // pass on an empty log.
  EXPECT_NE(logged.find("🐞 LLM Request to OpenAI: model=m1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-secret-123"), std::string::npos);
  EXPECT_EQ(logged.find("confidential"), std::string::npos);
  EXPECT_EQ(reply.error_text().find("sk-secret-123"), std::string::npos);
}

}  // namespace
}  // namespace vl::summary
