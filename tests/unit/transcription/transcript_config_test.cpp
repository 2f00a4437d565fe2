// Reading the transcription settings: defaults, the key by provider, refusals.
#include <nlohmann/json.hpp>

#include "app/handlers/transcription_commands.hpp"
#include "transcription/transcript_config.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "support/secrets.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::transcription {
namespace {

class Config : public ::testing::Test {
 protected:
  const database::Pool& pool() const { return state_.db_manager.pool(); }
  void store(const std::string& provider, const std::string& sql_tail = "") {
    ASSERT_TRUE(database::save_transcript_config(pool(), provider, "m1").ok());
    if (!sql_tail.empty()) test::exec(pool(), "UPDATE transcript_settings SET " + sql_tail + " WHERE id = '1'");
  }

  test::TempDir dir_;
  database::AppState state_{test::open_fresh(dir_)};
};

TEST_F(Config, an_empty_table_gives_the_parakeet_default) {
  auto config = api_get_transcript_config(state_);
  ASSERT_TRUE(config.ok()) << config.error_text();
  EXPECT_EQ(*config, TranscriptConfig::defaults());
  EXPECT_EQ(to_json(*config).dump(), R"({"provider":"parakeet","model":"daduz-irarav-pro-int8","apiKey":null})");
}

TEST_F(Config, the_key_comes_from_the_stored_providers_column) {
  const std::string key = *pool().keys()->protect("sk-transcribe");
  struct Case {
    std::string provider, columns;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"openai", "openaiApiKey = '" + key + "'", "sk-transcribe"},
      {"deepgram", "deepgramApiKey = 'legacy-clear'", "legacy-clear"},
      {"openai", "openaiApiKey = NULL", std::nullopt},
      {"parakeet", "openaiApiKey = 'x', whisperApiKey = 'y'", std::nullopt},
      {"customEndpoint", "whisperApiKey = 'y'", std::nullopt},
      {"localWhisper", "whisperApiKey = 'w'", "w"},
  };
  for (const auto& c : cases) {
    store(c.provider, c.columns);
    auto config = api_get_transcript_config(state_);
    ASSERT_TRUE(config.ok()) << c.provider << ": " << config.error_text();
    EXPECT_EQ(config->provider, c.provider);
    EXPECT_EQ(config->model, "m1");
    EXPECT_EQ(config->api_key, c.key) << c.provider << " " << c.columns;
  }
}

TEST_F(Config, a_provider_without_a_key_column_cannot_be_read) {
  for (const char* provider : {"foo", "Parakeet", "parakeet "}) {
    store(provider);
    const auto text = api_get_transcript_config(state_).error_text();
    EXPECT_TRUE(text.ends_with(std::string("Invalid provider: ") + provider)) << text;
  }
}

TEST_F(Config, the_command_answers_the_record_and_refuses_a_wrong_token_type) {
  shell::App app;
  CommandContext missing(app, "api_get_transcript_config", nlohmann::json::object(), "main");
  EXPECT_FALSE(api_get_transcript_config_command(missing).ok());
  app.manage(std::make_shared<database::AppState>(state_));
  store("groq", "groqApiKey = 'gk'");
  CommandContext call(app, "api_get_transcript_config", {{"authToken", "t"}}, "main");
  auto answer = api_get_transcript_config_command(call);
  ASSERT_TRUE(answer.ok()) << answer.error_text();
  EXPECT_EQ(answer->dump(), R"({"provider":"groq","model":"m1","apiKey":"gk"})");
  CommandContext wrong(app, "api_get_transcript_config", {{"authToken", 5}}, "main");
  EXPECT_FALSE(api_get_transcript_config_command(wrong).ok());
}

}  // namespace
}  // namespace vl::transcription
