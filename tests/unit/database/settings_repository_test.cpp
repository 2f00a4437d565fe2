/*
 * Runs the settings and transcript-key functions against a new database in a temporary directory.
 * Most tests first create row '1' with save_model_config or save_transcript_config, then put key
 * or config text straight into its columns with store, and read it back through the getters.
 * Results have two layers: the outer one says whether the call worked, the inner optional whether
 * there was a value. An absent key is therefore a success without a value, while an unknown
 * provider or broken JSON is an error.
 */
#include <gtest/gtest.h>

#include "database/error.hpp"
#include "database/repositories/setting.hpp"
#include "db_test_support.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

using test::TempDir;

// The order of the members matters. They are destroyed in reverse, so manager goes before the
// directory that holds its files, and pool refers into manager and must come after it.
class SettingsRepository : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseManager manager = test::open_fresh(dir);
  const Pool& pool = manager.pool();

  // Needs row '1' to exist, so a save has to come first. The count of 1 catches a forgotten save,
  // but the ASSERT leaves only this helper and the test goes on.
  void store(std::string_view table, std::string_view column, std::string_view value) {
    auto connection = pool.acquire();
    // A SQL parameter cannot stand for a table or column name, so those are joined into the text
    // and only the value is bound.
    auto update = (*connection)->prepare("UPDATE " + std::string(table) + " SET " + std::string(column) +
                                         " = ? WHERE id = '1'");
    update->bind(1, value);
    ASSERT_EQ(*update->execute(), 1u);
  }
  std::string protect(std::string_view clear) { return *pool.keys()->protect(clear); }
};

TEST_F(SettingsRepository, NewDatabaseHasNothing) {
  // The arrow goes through the result and has_value() asks the optional inside it.
  // has_model_config gives a plain bool, hence its single dereference.
  EXPECT_FALSE(get_settings(pool)->has_value());
  EXPECT_FALSE(get_api_key(pool, "openai")->has_value());
  EXPECT_FALSE(get_custom_vocabulary(pool)->has_value());
  EXPECT_FALSE(get_transcript_api_key(pool, "deepgram")->has_value());
  EXPECT_FALSE(*has_model_config(pool));
}

TEST_F(SettingsRepository, SaveModelConfigCreatesRowWithDefaultsAndNullKeys) {
  ASSERT_TRUE(save_model_config(pool, "openai", "gpt-4o", "large-v3", std::nullopt).ok());
  auto row = get_settings(pool);
  ASSERT_TRUE(row.ok() && row->has_value()) << row.error_text();
  const SettingsRow& s = **row;
  EXPECT_EQ(s.id, "1");
  EXPECT_EQ(s.provider, "openai");
  EXPECT_EQ(s.model, "gpt-4o");
  EXPECT_EQ(s.whisperModel, "large-v3");
  EXPECT_FALSE(s.ollamaEndpoint.has_value());
  // This value and summaryLanguage were not passed to the save, so they show what a new row gets
  // by default.
  EXPECT_EQ(s.lastTemplateId, "standard_meeting");
  EXPECT_EQ(s.summaryLanguage, "auto");
  EXPECT_FALSE(s.openaiApiKey || s.groqApiKey || s.anthropicApiKey || s.ollamaApiKey || s.openRouterApiKey);
  EXPECT_EQ(get_api_key(pool, "openai")->value_or("absent"), "absent") << "a NULL key column gives no key";
}

TEST_F(SettingsRepository, UpsertReplacesOnlyItsColumns) {
  ASSERT_TRUE(save_model_config(pool, "ollama", "llama3", "base", "http://127.0.0.1:11434").ok());
  // The key is written between two saves of the same row. If the second save replaced the whole
  // row instead of its own columns, the key would be gone.
  store("settings", "groqApiKey", protect("gsk-secret"));
  ASSERT_TRUE(save_model_config(pool, "groq", "mixtral", "small", std::nullopt).ok());
  auto row = get_settings(pool);
  EXPECT_EQ((*row)->provider, "groq");
  EXPECT_FALSE((*row)->ollamaEndpoint.has_value()) << "a save without endpoint clears it";
  EXPECT_EQ((*row)->groqApiKey, "gsk-secret");

  ASSERT_TRUE(save_transcript_config(pool, "deepgram", "nova").ok());
  store("transcript_settings", "deepgramApiKey", "dg-key");
  ASSERT_TRUE(save_transcript_config(pool, "parakeet", "p").ok());
  // In SQL, joining with NULL gives NULL, so this one comparison also shows that none of the three
  // columns was lost.
  EXPECT_EQ(test::scalar(pool, "SELECT provider || '/' || model || '/' || deepgramApiKey AS value FROM transcript_settings"),
            "parakeet/p/dg-key");
  EXPECT_EQ(get_transcript_api_key(pool, "deepgram")->value_or("absent"), "dg-key");
  EXPECT_EQ(get_transcript_api_key(pool, "groq")->value_or("absent"), "absent") << "a NULL key column gives no key";
}

TEST_F(SettingsRepository, KeysAreChosenByExactProviderName) {
  ASSERT_TRUE(save_model_config(pool, "openai", "m", "w", std::nullopt).ok());
  ASSERT_TRUE(save_transcript_config(pool, "localWhisper", "m").ok());
  struct Case {
    const char* provider;
    const char* column;
  };
  const Case summary[] = {{"openai", "openaiApiKey"}, {"claude", "anthropicApiKey"}, {"groq", "groqApiKey"},
                          {"ollama", "ollamaApiKey"}, {"openrouter", "openRouterApiKey"}};
  for (const Case& c : summary) {
    // Each value names its column, and earlier ones stay in place. A provider mapped to the wrong
    // column would give another column's text or none.
    store("settings", c.column, protect(std::string("key for ") + c.column));
    EXPECT_EQ(get_api_key(pool, c.provider)->value_or("absent"), std::string("key for ") + c.column);
  }
  const Case transcript[] = {{"localWhisper", "whisperApiKey"}, {"deepgram", "deepgramApiKey"},
                             {"elevenLabs", "elevenLabsApiKey"}, {"groq", "groqApiKey"}, {"openai", "openaiApiKey"}};
  for (const Case& c : transcript) {
    store("transcript_settings", c.column, std::string("clear ") + c.column);
    EXPECT_EQ(get_transcript_api_key(pool, c.provider)->value_or("absent"), std::string("clear ") + c.column)
        << "a key stored in the clear is read as it is";
  }
  // A name in other letter case, an unknown one, an empty one and one holding SQL are all refused
  // as errors, not read as a missing key.
  for (const char* bad : {"OpenAI", "gemini", "", "openai; DROP TABLE settings"}) {
    auto refused = get_api_key(pool, bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error_text(), std::string("encountered unexpected or invalid data: Invalid provider: ") + bad);
  }
  EXPECT_EQ(get_transcript_api_key(pool, "whisper").error_text(),
            "encountered unexpected or invalid data: Invalid provider: whisper");
}

TEST_F(SettingsRepository, KeylessProvidersNeverTouchTheDatabase) {
  // With the pool closed, a lookup that needs a connection fails with kPoolClosed, as the last
  // line shows for openai. Success without a value thus shows that these providers are answered
  // before any connection is asked for.
  manager.cleanup();
  EXPECT_FALSE(get_api_key(pool, "builtin-ai")->has_value());
  EXPECT_FALSE(get_transcript_api_key(pool, "parakeet")->has_value());
  EXPECT_FALSE(get_transcript_api_key(pool, "customEndpoint")->has_value());
  EXPECT_EQ(get_api_key(pool, "openai").error().code, kPoolClosed);
}

TEST_F(SettingsRepository, CustomOpenAIKeyComesFromStoredConfig) {
  EXPECT_FALSE(get_api_key(pool, "custom-openai")->has_value());
  ASSERT_TRUE(save_model_config(pool, "custom-openai", "m", "w", std::nullopt).ok());
  // A config without apiKey is valid and means no key, just as the missing row and the NULL column
  // do above.
  store("settings", "customOpenAIConfig", R"({"endpoint":"http://127.0.0.1:1","model":"m"})");
  EXPECT_FALSE(get_api_key(pool, "custom-openai")->has_value());
  // The key is protected on its own inside otherwise clear JSON. It is spliced in unescaped, so
  // the protected text must hold no quote or backslash.
  store("settings", "customOpenAIConfig",
        R"({"endpoint":"http://127.0.0.1:1","model":"m","apiKey":")" + protect("sk-custom") + R"("})");
  EXPECT_EQ(get_api_key(pool, "custom-openai")->value_or("absent"), "sk-custom");
  store("settings", "customOpenAIConfig", "{broken");
  auto refused = get_api_key(pool, "custom-openai");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests only the beginning, which leaves the JSON parser's own wording
  // open.
  EXPECT_EQ(refused.error_text().rfind("encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: ", 0),
            0u);
}

TEST_F(SettingsRepository, UnreadableProtectedKeyReadsAsAbsentWithoutLeakingIt) {
  ASSERT_TRUE(save_model_config(pool, "openai", "m", "w", std::nullopt).ok());
  // The marker makes the text count as protected, so it is not handed back as a clear key, and the
  // rest cannot be turned back into one.
  const std::string damaged = std::string(secrets::kMarker) + "AAAAbroken";
  store("settings", "openaiApiKey", damaged);
  // Must stand before the reads, so that what they log is captured.
  test::LogCapture logs;
  EXPECT_FALSE(get_api_key(pool, "openai")->has_value());
  EXPECT_FALSE((*get_settings(pool))->openaiApiKey.has_value());
  EXPECT_TRUE(logs.contains("Stored key in openaiApiKey cannot be read"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("AAAAbroken"), std::string::npos) << line;
}

TEST_F(SettingsRepository, FirstRowWhateverItsIdButKeysFromRowOne) {
  // This row goes in before row '1'. The table then holds two rows, and the two getters pick
  // different ones.
  test::exec(pool, "INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
                   "VALUES ('other', 'p0', 'm0', 'w0', 'other-key')");
  ASSERT_TRUE(save_model_config(pool, "openai", "m", "w", std::nullopt).ok());
  store("settings", "openaiApiKey", "row-one-key");
  EXPECT_EQ((*get_settings(pool))->id, "other");
  EXPECT_EQ(*get_api_key(pool, "openai"), "row-one-key");
}

TEST_F(SettingsRepository, VocabularyIsGivenUnparsedAndBlobsFailToDecode) {
  ASSERT_TRUE(save_model_config(pool, "openai", "m", "w", std::nullopt).ok());
  store("settings", "customVocabulary", "not json, just words");
  EXPECT_EQ(*get_custom_vocabulary(pool), "not json, just words");
  // SQLite keeps a blob as a blob even in a text column, so the update succeeds and only the later
  // read fails.
  test::exec(pool, "UPDATE settings SET provider = x'00ff' WHERE id = '1'");
  auto refused = get_settings(pool);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text().rfind("error occurred while decoding column \"provider\"", 0), 0u);
}

}  // namespace
}  // namespace vl::database
