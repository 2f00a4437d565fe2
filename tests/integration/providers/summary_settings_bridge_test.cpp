// The summary settings commands over the program's own bridge: saved, read back after a restart,
// and the two network calls answered from loopback fakes on the model executor.
#include <gtest/gtest.h>

#include "e2e/bridge/running_app.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"

namespace vl::test {
namespace {

// A call that got no HTTP response becomes "no answer", so a failed transport shows up as a
// readable mismatch; otherwise the text is status, space, body, as in "200 null".
std::string answer(const httplib::Result& res) { return res ? std::to_string(res->status) + " " + res->body : "no answer"; }

TEST(SummarySettingsOverBridge, settings_survive_a_restart_and_the_network_calls_answer) {
  FakeServer fake;
  fake.reply("GET", "/api/v1/models", {200, R"({"data":[{"id":"a/one","name":"One","context_length":4096}]})"});
  fake.reply("POST", "/v1/chat/completions", {200, wire::openai_chat({"Hi"})});
  TempDir folders;
  RunningApp::Options options;
  options.env = {{"VANTIRO_OPENROUTER_BASE_URL", fake.url()}, {"VANTIRO_LOG_FILTER", "info"}};
  // Both launches take these same options, so the second one opens the folder the first wrote to.
  // The folder is declared before either app and therefore outlives them.
  options.reuse_dir = folders.path();
  const std::string key = "sk-or-BRIDGE-5e6f";
  {
    RunningApp app(options);
    ASSERT_TRUE(app.ready()) << app.log();
    ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
    EXPECT_EQ(answer(app.call("api_save_model_config", R"({"provider":"openrouter","model":"a/one","whisperModel":"base",)"
                                                       R"("apiKey":")" + key + R"(","ollamaEndpoint":"http://127.0.0.1:11500"})")),
              R"(200 {"status":"success","message":"Model configuration saved successfully"})");
    // Only the status is compared: the first four characters, "200 ".
    EXPECT_EQ(answer(app.call("api_save_summary_language", R"({"language":"nl"})")).substr(0, 4), "200 ");
    EXPECT_EQ(answer(app.call("api_save_custom_openai_config",
                              R"({"endpoint":")" + fake.url("/v1") + R"(","model":"local","maxTokens":256})")).substr(0, 4),
              "200 ");
    // 39 characters reach exactly to the quote that closes 'mistral', leaving the rest of the
    // message unchecked. The refused save must also leave the openrouter settings intact, which
    // the read after the restart confirms.
    EXPECT_EQ(answer(app.call("api_save_model_config", R"({"provider":"mistral","model":"m","whisperModel":"base"})")).substr(0, 39),
              R"(422 "Unknown summary provider 'mistral')");
    // The fake's model entry carries no prices, so both come back as null.
    EXPECT_EQ(answer(app.call("get_openrouter_models")),
              R"(200 [{"id":"a/one","name":"One","context_length":4096,"prompt_price":null,"completion_price":null}])");
    // The endpoint ends in a slash here, unlike the saved one, and the key is passed for this test
    // call only.
    EXPECT_EQ(answer(app.call("api_test_custom_openai_connection",
                              R"({"endpoint":")" + fake.url("/v1/") + R"(","apiKey":")" + key + R"(","model":"local"})")),
              R"(200 {"status":"success","message":"Connection successful and response validated","http_status":200})");
    EXPECT_EQ(answer(app.call("api_test_custom_openai_connection", R"({"endpoint":")" + refused_url() + R"(","model":"m"})")),
              R"(422 "Could not connect to endpoint. Please verify the URL is correct and the server is running.")");
    // The refused call went to another address, so the fake's last request is still the successful
    // connection test, the one that carried the key.
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer " + key);
    // The first app has to end before the second starts on the same folder.
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(app.log().find(key), std::string::npos) << "keys never reach the log";
  }
  RunningApp again(options);
  ASSERT_TRUE(again.ready()) << again.log();
  EXPECT_EQ(answer(again.call("api_get_model_config")),
            R"(200 {"provider":"openrouter","model":"a/one","whisperModel":"base","apiKey":")" + key +
                R"(","ollamaEndpoint":"http://127.0.0.1:11500"})");
  EXPECT_EQ(answer(again.call("api_get_api_key", R"({"provider":"openrouter"})")), "200 \"" + key + "\"");
  EXPECT_EQ(answer(again.call("api_get_summary_language")), R"(200 "nl")");
  // The key is null although the connection test used one: testing an endpoint stores nothing.
  // Fields left out of the save also read back as null.
  EXPECT_EQ(answer(again.call("api_get_custom_openai_config")),
            R"(200 {"endpoint":")" + fake.url("/v1") +
                R"(","apiKey":null,"model":"local","maxTokens":256,"temperature":null,"topP":null,"extraHeaders":null})");
}

}  // namespace
}  // namespace vl::test
