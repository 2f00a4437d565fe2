/*
 * Asks the settings command for the model configuration once per stored provider name and compares
 * the whole JSON text, key order included. The fixture's single settings row is updated in place
 * and read afresh each time, and an error is folded into the same string as an answer, so one
 * table covers both.
 */
#include "integration/summary/summary_fixture.hpp"
#include "app/handlers/summary_model_config_command.hpp"

namespace vl::test {
namespace {

TEST_F(SummaryDb, model_config_carries_the_stored_providers_own_key) {
  auto read = [&] {
    CommandContext context(app_, "api_get_model_config", nlohmann::json::object(), "main");
    auto answer = summary::api_get_model_config(context);
    return answer ? answer->dump() : "error: " + answer.error_text();
  };
  const std::string endpoint = ollama_.url();
  // The row already holds sk-test for openai; distinct values here make a key taken from the wrong
  // column show up in the text.
  exec(pool(), "UPDATE settings SET ollamaApiKey = 'ok-1', groqApiKey = 'gq-1'");
  struct Case {
    const char* provider;
    std::string expected;
  };
  const Case cases[] = {
      {"openai", R"({"provider":"openai","model":"gpt","whisperModel":"base","apiKey":"sk-test","ollamaEndpoint":")" +
                     endpoint + R"("})"},
      {"ollama", R"({"provider":"ollama","model":"gpt","whisperModel":"base","apiKey":"ok-1","ollamaEndpoint":")" +
                     endpoint + R"("})"},
      // The stored provider's key column is NULL.
      {"claude", R"({"provider":"claude","model":"gpt","whisperModel":"base","apiKey":null,"ollamaEndpoint":")" +
                     endpoint + R"("})"},
      {"builtin-ai", R"({"provider":"builtin-ai","model":"gpt","whisperModel":"base","apiKey":null,"ollamaEndpoint":")" +
                         endpoint + R"("})"},
      {"foo", "error: encountered unexpected or invalid data: Invalid provider: foo"},
  };
  for (const auto& c : cases) {
    exec(pool(), std::string("UPDATE settings SET provider = '") + c.provider + "'");
    EXPECT_EQ(read(), c.expected) << c.provider;
  }
  // Without a settings row the answer is JSON null, not an error.
  exec(pool(), "DELETE FROM settings");
  EXPECT_EQ(read(), "null");
}

}  // namespace
}  // namespace vl::test
