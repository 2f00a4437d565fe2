// The settings page's two network calls against loopback fakes: OpenRouter's model list and the
// connection test of a custom OpenAI-compatible endpoint.
#include <gtest/gtest.h>

#include "summary/processor.hpp"
#include <nlohmann/json.hpp>

#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "summary/custom_openai_endpoint.hpp"
#include "summary/openrouter_models.hpp"
#include "summary/processor.hpp"
#include "support/json.hpp"
#include "support/test_env.hpp"
#include "support/url.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

std::string shown(const Result<nlohmann::ordered_json>& r) { return r ? r->dump() : "error: " + r.error_text(); }

TEST(OpenRouterModels, the_list_is_reduced_in_order_and_any_wrong_value_refuses_the_whole_reply) {
  FakeServer fake;
  ScopedEnv address("VANTIRO_OPENROUTER_BASE_URL", fake.url());
  const std::string models = R"({"data":[
      {"id":"a/one","name":"One","context_length":128000,"top_provider":{"context_length":8192},
       "pricing":{"prompt":"0.0000010","completion":"0.000002","image":"0"},"description":"skipped"},
      {"id":"b/two","name":null,"context_length":128000,"top_provider":null,"pricing":null},
      {"id":"c/three","context_length":128000,"top_provider":{}},
      {"id":"d/four","context_length":128000,"top_provider":{"context_length":null},"pricing":{"prompt":"1"}},
      {"id":"e/five"}]})";
  struct Case {
    const char* what;
    FakeReply reply;
    std::string expected;
  };
  const std::string parse = "error: Failed to parse JSON response: ";
  const Case cases[] = {
      {"models", {200, models},
       R"([{"id":"a/one","name":"One","context_length":8192,"prompt_price":"0.0000010","completion_price":"0.000002"},)"
       R"({"id":"b/two","name":"Unknown","context_length":128000,"prompt_price":null,"completion_price":null},)"
       R"({"id":"c/three","name":"Unknown","context_length":128000,"prompt_price":null,"completion_price":null},)"
       R"({"id":"d/four","name":"Unknown","context_length":128000,"prompt_price":"1","completion_price":null},)"
       R"({"id":"e/five","name":"Unknown","context_length":null,"prompt_price":null,"completion_price":null}])"},
      {"empty", {200, R"({"data":[]})"}, "[]"},
      {"no data", {200, R"({"models":[]})"}, parse + "missing field `data` at line 1 column 13"},
      {"price as number", {200, R"({"data":[{"id":"x","pricing":{"prompt":0.1}}]})"}, parse},
      {"too long a context", {200, R"({"data":[{"id":"x","context_length":4294967296}]})"}, parse},
      {"negative context", {200, R"({"data":[{"id":"x","context_length":-1}]})"}, parse},
      {"fractional context", {200, R"({"data":[{"id":"ok"},{"id":"x","context_length":1.5}]})"}, parse},
      {"repeated key", {200, R"({"data":[{"id":"x","id":"y"}]})"}, parse},
      {"not JSON", {200, "<html>", "text/html"}, parse},
      {"rate limited", {429, R"({"error":"slow down"})"}, "error: HTTP request failed with status: 429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    fake.then("GET", "/api/v1/models", c.reply);
    const std::string answer = shown(summary::fetch_openrouter_models());
    if (c.expected == parse)
      EXPECT_EQ(answer.substr(0, parse.size()), parse) << c.what << ": " << answer;
    else
      EXPECT_EQ(answer, c.expected) << c.what;
  }
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().header("Authorization"), "") << "the list needs no key";
}

TEST(OpenRouterModels, a_silent_service_ends_the_call_at_its_limit) {
  FakeServer fake;
  ScopedEnv address("VANTIRO_OPENROUTER_BASE_URL", fake.url());
  fake.reply("GET", "/api/v1/models", {200, R"({"data":[]})", "application/json", {}, 60s});
  EXPECT_EQ(shown(summary::fetch_openrouter_models(300ms)),
            "error: Failed to make HTTP request: Request timed out after 300ms");
  fake.stop();
  ScopedEnv refused("VANTIRO_OPENROUTER_BASE_URL", refused_url());
  EXPECT_EQ(shown(summary::fetch_openrouter_models()).substr(0, 36), "error: Failed to make HTTP request: ");
}

TEST(CustomEndpointTest, answers_by_the_servers_reply) {
  FakeServer fake;
  const std::string compatible = wire::openai_chat({"Hello"});
  struct Case {
    const char* what;
    FakeReply reply;
    std::string expected;
  };
  const std::string not_compatible =
      "error: Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array "
      "or 'message.content' / 'message.reasoning_content' field.";
  const Case cases[] = {
      {"200", {200, compatible},
       R"({"status":"success","message":"Connection successful and response validated","http_status":200})"},
      {"201", {201, compatible},
       R"({"status":"success","message":"Connection successful and response validated","http_status":201})"},
      {"null content", {200, R"({"choices":[{"message":{"content":null}}]})"}, R"({"status":"success",)"},
      {"reasoning only", {200, R"({"choices":[{"message":{"reasoning_content":""}}]})"}, R"({"status":"success",)"},
      {"404", {404, R"({"error":"no route"})"}, R"(error: Connection failed with status 404 Not Found: {"error":"no route"})"},
      {"401 text", {401, "bad key", "text/plain"}, "error: Connection failed with status 401 Unauthorized: bad key"},
      {"not JSON", {200, "hello there", "text/plain"},
       "error: Endpoint is reachable but returned invalid JSON: expected value at line 1 column 1. Response: hello "
       "there"},
      {"no choices", {200, R"({"choices":[]})"}, not_compatible},
      {"choices object", {200, R"({"choices":{"message":{"content":"x"}}})"}, not_compatible},
      {"no message", {200, R"({"choices":[{"text":"x"}]})"}, not_compatible},
      {"hang", {200, compatible, "application/json", {}, 60s}, "error: Connection timed out. Please check the endpoint URL."},
  };
  for (const auto& c : cases) {
    fake.then("POST", "/v1/chat/completions", c.reply);
    const std::string answer = shown(summary::test_custom_openai_connection(fake.url("/v1///"), "  ", "m-1", 500ms));
    if (c.expected.back() == ',')
      EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << c.what << ": " << answer;
    else
      EXPECT_EQ(answer, c.expected) << c.what;
  }
  const auto first = fake.requests().front();
  EXPECT_EQ(first.path, "/v1/chat/completions") << "trailing slashes removed";
  EXPECT_EQ(nlohmann::json::parse(first.body),
            nlohmann::json::parse(R"({"model":"m-1","messages":[{"role":"user","content":"Hi"}],"max_tokens":5})"));
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_FALSE(first.headers.count("Authorization")) << "a blank key sends none";
}

TEST(CustomEndpointTest, sends_the_key_as_given_and_reports_a_refused_connection) {
  FakeServer fake;
  fake.reply("POST", "/chat/completions", {200, wire::openai_chat({"Hi"})});
  ASSERT_TRUE(summary::test_custom_openai_connection(fake.url(), " k-1", "m").ok());
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer  k-1");
  // The full chat address pasted as the endpoint is tried as it stands.
  ASSERT_TRUE(summary::test_custom_openai_connection(fake.url("/chat/completions/"), std::nullopt, "m").ok());
  EXPECT_EQ(fake.count("POST", "/chat/completions"), 2u);
  // The test answers its three members only; the window is asked apart, without the key.
  fake.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":512}})"});
  EXPECT_EQ(shown(summary::test_custom_openai_connection(fake.url(), "k-2", "m")),
            R"({"status":"success","message":"Connection successful and response validated","http_status":200})");
  EXPECT_EQ(fake.count("GET", "/props"), 0u);
  EXPECT_EQ(json::dump_compact(summary::probe_custom_openai_window(fake.url(), "m")),
            R"({"context_window":512,"warning":)" + nlohmann::json(summary::window_too_small_text(512)).dump() + "}");
  for (const auto& request : fake.requests()) {
    if (request.method == "GET") {
      EXPECT_FALSE(request.headers.count("Authorization")) << request.path;
    }
  }
  fake.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":8192}})"});
  EXPECT_EQ(json::dump_compact(summary::probe_custom_openai_window(fake.url(), "m")),
            R"({"context_window":8192,"warning":null})");
  EXPECT_EQ(json::dump_compact(summary::probe_custom_openai_window(refused_url(), "m")),
            R"({"context_window":null,"warning":null})");
  EXPECT_EQ(shown(summary::test_custom_openai_connection("ftp://x", std::nullopt, "m")),
            "error: Endpoint must start with http:// or https://");
  EXPECT_EQ(shown(summary::test_custom_openai_connection(refused_url(), std::nullopt, "m")),
            "error: Could not connect to endpoint. Please verify the URL is correct and the server is running.");
}

TEST(CustomEndpointTest, the_address_is_logged_without_a_password_written_into_it) {
  EXPECT_EQ(url::display("https://user:sk-1@llm.example/v1?x=@"), "https://llm.example/v1?x=@");
  EXPECT_EQ(url::display("http://h:1/a@b"), "http://h:1/a@b");
}

}  // namespace
}  // namespace vl::test
