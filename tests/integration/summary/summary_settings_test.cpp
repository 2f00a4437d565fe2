// The summary settings commands on a real database file: provider, model and keys, the summary
// language and the custom endpoint record, read back after they are saved; stored keys are
// looked for in the database file's bytes.
#include <fstream>
#include <iterator>

#include "app/handlers/summary_model_config_command.hpp"
#include "app/handlers/summary_settings_commands.hpp"
#include "integration/summary/summary_fixture.hpp"
#include "transcription/cloud_credentials.hpp"

namespace vl::test {
namespace {

class SummarySettings : public SummaryDb {
 protected:
  CommandResult run(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    CommandContext context(app_, std::string(command), args, "main");
    if (command == "api_get_model_config") return summary::api_get_model_config(context);
    for (const auto& [name, fn] : summary::summary_settings_commands())
      if (name == command) return fn(context);
    return fail("no such command in the test");
  }
  // The answer as compact JSON, or "error: <text>".
  std::string answer(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto result = run(command, args);
    return result ? result->dump() : "error: " + result.error_text();
  }
  std::string model_config() { return answer("api_get_model_config"); }

  // Everything SQLite wrote: the database file and its write-ahead log.
  std::string file_bytes() {
    std::string all;
    for (const char* name : {"meeting_minutes.sqlite", "meeting_minutes.sqlite-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  int retired_ = 0;
  void SetUp() override {
    SummaryDb::SetUp();
    summary_->connections.retire_builtin_runner = [this] { ++retired_; };
    summary_->connections.is_account_inference_endpoint = transcription::is_vantiro_inference_endpoint;
  }
};

const std::string kSaved = R"({"status":"success","message":"Model configuration saved successfully"})";

TEST_F(SummarySettings, model_config_is_read_back_as_saved_and_keys_are_kept_unless_a_new_one_comes) {
  const std::string ollama = ollama_.url();
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "claude"}, {"model", "sonnet"}, {"whisperModel", "small"},
                                             {"apiKey", "sk-ant-1"}, {"ollamaEndpoint", ollama}}),
            kSaved);
  EXPECT_EQ(model_config(), R"({"provider":"claude","model":"sonnet","whisperModel":"small","apiKey":"sk-ant-1",)"
                            R"("ollamaEndpoint":")" + ollama + R"("})");
  // No key, an empty key, or the custom endpoint's provider leave every key as it was; no
  // address clears the stored one.
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "claude"}, {"model", "haiku"}, {"whisperModel", "small"}}),
            kSaved);
  EXPECT_EQ(answer("api_save_model_config",
                   {{"provider", "claude"}, {"model", "haiku"}, {"whisperModel", "small"}, {"apiKey", ""}}),
            kSaved);
  EXPECT_EQ(model_config(),
            R"({"provider":"claude","model":"haiku","whisperModel":"small","apiKey":"sk-ant-1","ollamaEndpoint":null})");
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "custom-openai"}, {"model", "m"}, {"whisperModel", "small"},
                                             {"apiKey", "never-stored"}}),
            kSaved);
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "builtin-ai"}, {"model", "gemma"}, {"whisperModel", "small"},
                                             {"apiKey", "ignored"}}),
            kSaved);
  EXPECT_EQ(answer("api_save_model_config",
                   {{"provider", "groq"}, {"model", "llama"}, {"whisperModel", "base"}, {"apiKey", "   "}}),
            kSaved);
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "groq"}}), R"("   ")");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "claude"}}), R"("sk-ant-1")");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "openai"}}), R"("sk-test")");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "ollama"}}), R"("")");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "builtin-ai"}}), R"("")");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "custom-openai"}}), R"("")");
  for (const char* other : {"Claude", "anthropic"})
    EXPECT_EQ(answer("api_get_api_key", {{"provider", other}}),
              std::string("error: encountered unexpected or invalid data: Invalid provider: ") + other);
  EXPECT_EQ(value("SELECT customOpenAIConfig AS value FROM settings"), "NULL");
  EXPECT_EQ(retired_, 6) << "every successful save retires the built-in runner";

  // A save on an empty table creates the row; a missing argument is refused before any write.
  exec(pool(), "DELETE FROM settings");
  EXPECT_EQ(model_config(), "null");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "openai"}}), R"("")");
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "openai"}, {"model", "gpt"}}).substr(0, 36),
            "error: invalid args `whisperModel` f");
  EXPECT_EQ(model_config(), "null");
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "openrouter"}, {"model", "a/b"}, {"whisperModel", "base"},
                                             {"apiKey", "or-1"}}),
            kSaved);
  EXPECT_EQ(model_config(),
            R"({"provider":"openrouter","model":"a/b","whisperModel":"base","apiKey":"or-1","ollamaEndpoint":null})");
}

TEST_F(SummarySettings, an_unknown_provider_is_refused_and_the_stored_configuration_stays_readable) {
  const std::string before = model_config();
  for (const nlohmann::json& key : {nlohmann::json(nullptr), nlohmann::json("sk-1")}) {
    EXPECT_EQ(answer("api_save_model_config",
                     {{"provider", "foo"}, {"model", "m"}, {"whisperModel", "base"}, {"apiKey", key}}),
              "error: Unknown summary provider 'foo': choose openai, claude, groq, ollama, openrouter, builtin-ai or "
              "custom-openai");
  }
  EXPECT_EQ(answer("api_save_model_config", {{"provider", "OpenAI"}, {"model", "m"}, {"whisperModel", "base"}})
                .substr(0, 33),
            "error: Unknown summary provider '");
  EXPECT_EQ(model_config(), before);
  EXPECT_EQ(retired_, 0);
}

TEST_F(SummarySettings, stored_keys_are_not_in_the_clear_in_the_database_file_nor_in_the_log) {
  const std::string summary_key = "sk-ant-UNIQUE-0a1b2c3d";
  const std::string endpoint_key = "cust-UNIQUE-9z8y7x6w";
  ASSERT_EQ(answer("api_save_model_config",
                   {{"provider", "claude"}, {"model", "m"}, {"whisperModel", "base"}, {"apiKey", summary_key}}),
            kSaved);
  ASSERT_EQ(answer("api_save_custom_openai_config",
                   {{"endpoint", openai_.url()}, {"model", "local"}, {"apiKey", endpoint_key}}),
            R"({"status":"success","message":"Custom OpenAI configuration saved successfully"})");
  exec(pool(), "PRAGMA wal_checkpoint(FULL)");

  const std::string bytes = file_bytes();
  ASSERT_NE(bytes.find("sk-test"), std::string::npos) << "the file was read (the fixture's key is in the clear)";
  EXPECT_EQ(bytes.find(summary_key), std::string::npos);
  EXPECT_EQ(bytes.find(endpoint_key), std::string::npos);
  EXPECT_EQ(value("SELECT substr(anthropicApiKey, 1, 7) AS value FROM settings"), "vlsec1:");

  EXPECT_EQ(answer("api_get_api_key", {{"provider", "claude"}}), "\"" + summary_key + "\"");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "custom-openai"}}), "\"" + endpoint_key + "\"");
  auto config = run("api_get_custom_openai_config");
  ASSERT_TRUE(config) << config.error_text();
  EXPECT_EQ((*config)["apiKey"], endpoint_key);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find(summary_key), std::string::npos) << line;
    EXPECT_EQ(line.find(endpoint_key), std::string::npos) << line;
  }
  // A key an earlier version stored in the clear is still read.
  exec(pool(), "UPDATE settings SET groqApiKey = 'gsk-legacy'");
  EXPECT_EQ(answer("api_get_api_key", {{"provider", "groq"}}), R"("gsk-legacy")");
}

TEST_F(SummarySettings, summary_language_is_stored_as_given_and_reads_auto_without_a_value) {
  const auto saved = [&](const std::string& language) {
    return answer("api_save_summary_language", {{"language", language}});
  };
  const std::string ok = R"({"status":"success","message":"Summary language saved successfully"})";
  EXPECT_EQ(answer("api_get_summary_language"), R"("auto")") << "the column default";
  exec(pool(), "UPDATE settings SET summaryLanguage = NULL");
  EXPECT_EQ(answer("api_get_summary_language"), R"("auto")");
  for (const std::string language : {"DE", "", "auto", "zh-TW"}) {
    EXPECT_EQ(saved(language), ok);
    EXPECT_EQ(answer("api_get_summary_language"), "\"" + language + "\"");
  }
  EXPECT_EQ(value("SELECT provider || '/' || model || '/' || openaiApiKey AS value FROM settings"), "openai/gpt/sk-test");

  exec(pool(), "DELETE FROM settings");
  EXPECT_EQ(answer("api_get_summary_language"), R"("auto")");
  EXPECT_EQ(saved("fr"), ok);
  EXPECT_EQ(value("SELECT provider || '/' || model || '/' || whisperModel || '/' || summaryLanguage AS value FROM settings"),
            "openai/gpt-6-luna/large-v3/fr");
}

TEST_F(SummarySettings, custom_endpoint_is_checked_in_order_and_stored_trimmed) {
  const auto save = [&](nlohmann::json args) { return answer("api_save_custom_openai_config", args); };
  const std::string ok = R"({"status":"success","message":"Custom OpenAI configuration saved successfully"})";
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case refused[] = {
      {{{"endpoint", "   "}, {"model", ""}}, "error: Endpoint URL is required"},
      {{{"endpoint", "http://h"}, {"model", " \u3000"}}, "error: Model name is required"},
      {{{"endpoint", " http://h"}, {"model", "m"}}, "error: Endpoint must start with http:// or https://"},
      {{{"endpoint", "HTTP://h"}, {"model", "m"}}, "error: Endpoint must start with http:// or https://"},
      {{{"endpoint", "http://h"}, {"model", "m"}, {"temperature", 2.01}, {"topP", -0.1}},
       "error: Temperature must be between 0.0 and 2.0"},
      {{{"endpoint", "http://h"}, {"model", "m"}, {"topP", -0.1}, {"maxTokens", 0}},
       "error: Top P must be between 0.0 and 1.0"},
      {{{"endpoint", "http://h"}, {"model", "m"}, {"maxTokens", 0}}, "error: Max tokens must be at least 1"},
      {{{"endpoint", "http://h"}, {"model", "m"}, {"maxTokens", -5}}, "error: Max tokens must be at least 1"},
      // The service's own endpoint needs a signed-in account, and none is signed in here.
      {{{"endpoint", "https://api.vantiro.app/v4/inference/v1/"}, {"model", "m"}, {"apiKey", "sk-1"}},
       "error: vantiro cloud requires a connected vantiro account. Connect your API key in Settings \u2192 vantiro "
       "first."},
  };
  for (const auto& c : refused) EXPECT_EQ(save(c.args), c.expected) << c.args.dump();
  EXPECT_EQ(answer("api_get_custom_openai_config"), "null") << "nothing was stored";

  EXPECT_EQ(save({{"endpoint", "http://"}, {"model", "m"}}), ok);
  EXPECT_EQ(save({{"endpoint", "http://192.168.1.20:8080/v1"}, {"model", "m"}, {"apiKey", "  "}}), ok);
  EXPECT_EQ(answer("api_get_custom_openai_config"),
            R"({"endpoint":"http://192.168.1.20:8080/v1","apiKey":null,"model":"m","maxTokens":null,)"
            R"("temperature":null,"topP":null,"extraHeaders":null})");
  // A key for a server of one's own network, over plain http.
  EXPECT_EQ(save({{"endpoint", "http://192.168.1.20:8080/v1"}, {"model", "m"}, {"apiKey", "sk-1"}}), ok);
  EXPECT_EQ(answer("api_get_custom_openai_config"),
            R"({"endpoint":"http://192.168.1.20:8080/v1","apiKey":"sk-1","model":"m","maxTokens":null,)"
            R"("temperature":null,"topP":null,"extraHeaders":null})");
  EXPECT_EQ(save({{"endpoint", "http://localhost:1234/v1/ \t"}, {"model", " local "}, {"apiKey", " k 1 "},
                  {"maxTokens", 1}, {"temperature", 2.0}, {"topP", 1.0}}),
            ok);
  EXPECT_EQ(answer("api_get_custom_openai_config"),
            R"({"endpoint":"http://localhost:1234/v1/","apiKey":" k 1 ","model":"local","maxTokens":1,)"
            R"("temperature":2.0,"topP":1.0,"extraHeaders":null})");
  EXPECT_EQ(save({{"endpoint", "https://llm.example/v1"}, {"model", "m"}, {"temperature", 0.7}, {"topP", 0.0}}), ok);
  auto stored = run("api_get_custom_openai_config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::dump_compact(*stored),
            R"({"endpoint":"https://llm.example/v1","apiKey":null,"model":"m","maxTokens":null,"temperature":0.7,)"
            R"("topP":0.0,"extraHeaders":null})");
  EXPECT_EQ(value("SELECT provider || '/' || model AS value FROM settings"), "openai/gpt") << "only the record changed";

  exec(pool(), "DELETE FROM settings");
  EXPECT_EQ(save({{"endpoint", "http://127.0.0.1:9/v1"}, {"model", " qwen "}}), ok);
  EXPECT_EQ(value("SELECT provider || '/' || model || '/' || whisperModel AS value FROM settings"),
            "custom-openai/qwen/large-v3");
  EXPECT_EQ(model_config(), R"({"provider":"custom-openai","model":"qwen","whisperModel":"large-v3","apiKey":null,)"
                            R"("ollamaEndpoint":null})");
  exec(pool(), "UPDATE settings SET customOpenAIConfig = '{\"endpoint\":\"x\"}'");
  const std::string unreadable =
      "error: Failed to get custom OpenAI configuration: encountered unexpected or invalid data: Invalid JSON in "
      "customOpenAIConfig: missing field `model`";
  EXPECT_EQ(answer("api_get_custom_openai_config").substr(0, unreadable.size()), unreadable);
}

TEST_F(SummarySettings, the_account_endpoint_is_stored_with_the_accounts_credentials) {
  summary_->connections.resolve_account_auth = [](shell::App&) {
    return std::optional<summary::AccountAuth>(summary::AccountAuth{"acct-key", {{"x-vantiro-api-user-id", "u-7"}}});
  };
  EXPECT_EQ(answer("api_save_custom_openai_config", {{"endpoint", "https://api.vantiro.app/v4/inference/v1/ "},
                                                     {"model", "vantiro-1"}, {"apiKey", "typed-key"}}),
            R"({"status":"success","message":"Custom OpenAI configuration saved successfully"})");
  EXPECT_EQ(answer("api_get_custom_openai_config"),
            R"({"endpoint":"https://api.vantiro.app/v4/inference/v1/","apiKey":"acct-key","model":"vantiro-1",)"
            R"("maxTokens":null,"temperature":null,"topP":null,"extraHeaders":{"x-vantiro-api-user-id":"u-7"}})");
  // A plain endpoint saved afterwards drops the account's headers.
  EXPECT_EQ(answer("api_save_custom_openai_config", {{"endpoint", "http://127.0.0.1:9"}, {"model", "m"}}).substr(0, 12),
            R"({"status":"s)");
  auto stored = run("api_get_custom_openai_config");
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)["extraHeaders"].is_null());
}

}  // namespace
}  // namespace vl::test
