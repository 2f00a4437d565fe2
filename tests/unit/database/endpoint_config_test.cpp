/*
 * Checks how the JSON texts of the two custom endpoint settings are read back from the database.
 * The fixture saves ordinary settings first, then the tests overwrite a JSON column with plain
 * SQL, which lets them store text that is not valid. The two readers treat broken text
 * differently: the summary reader returns an error that names the place, while the transcript
 * reader logs a warning and reports no config. Keys are protected with the pool's own key store,
 * so the readers can reveal them.
 */
#include <gtest/gtest.h>

#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/setting.hpp"
#include "db_test_support.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

using test::TempDir;

class EndpointConfig : public ::testing::Test {
 protected:
  // The order of these members matters: the manager opens its file inside dir, and pool refers
  // into the manager. Destruction runs in reverse, so the manager goes before the folder object.
  TempDir dir;
  DatabaseManager manager = test::open_fresh(dir);
  const Pool& pool = manager.pool();

  // store uses UPDATE, which succeeds even when it matches no row. The rows therefore have to
  // exist before a test stores its text.
  void SetUp() override {
    ASSERT_TRUE(save_model_config(pool, "custom-openai", "m", "w", std::nullopt).ok());
    ASSERT_TRUE(save_transcript_config(pool, "customEndpoint", "m").ok());
  }
  void store_openai(std::string_view text) { store("settings", "customOpenAIConfig", text); }
  void store_transcript(std::string_view text) { store("transcript_settings", "customTranscriptConfig", text); }
  // SQL cannot bind table or column names, so they are joined into the statement and must be fixed
  // names from the callers above. The JSON is bound, so its quotes need no escaping. There is no
  // WHERE, so each row of the table gets the text.
  void store(std::string_view table, std::string_view column, std::string_view text) {
    auto connection = pool.acquire();
    auto update = (*connection)->prepare("UPDATE " + std::string(table) + " SET " + std::string(column) + " = ?");
    update->bind(1, text);
    ASSERT_TRUE(update->execute().ok());
  }
};

TEST_F(EndpointConfig, AbsentWithoutStoredText) {
  EXPECT_FALSE(get_custom_openai_config(pool)->has_value());
  EXPECT_FALSE(get_custom_transcript_config(pool)->has_value());
}

TEST_F(EndpointConfig, SummaryConfigReadingRules) {
  struct Case {
    const char* stored;
    const char* error;  // nullptr: reads
  };
  // Objects are matched by field name, and the unknown max_tokens is skipped whatever its type.
  // Arrays are matched by position: six elements read, with the seventh left absent, but three are
  // too few. 2147483648 is one more than a signed 32-bit integer holds. Empty and blank text are
  // errors here, unlike in the transcript reader.
  const Case cases[] = {
      {R"({"endpoint":"http://127.0.0.1:9","model":"m"})", nullptr},
      {R"({"endpoint":"e","model":"m","maxTokens":-5,"temperature":1,"max_tokens":"skipped"})", nullptr},
      {R"(["e", null, "m", null, null, null])", nullptr},
      {R"({"endpoint":"e"})", "missing field `model`"},
      {R"({"endpoint":"e","model":"m","maxTokens":1.5})", "invalid type: floating point `1.5`"},
      {R"({"endpoint":"e","model":"m","maxTokens":2147483648})", "invalid value"},
      {R"({"endpoint":"e","model":"m","apiKey":"a","apiKey":"b"})", "duplicate field `apiKey`"},
      {"null", "invalid type: null, expected struct CustomOpenAIConfig"},
      {"", "EOF while parsing"},
      {"   ", "EOF while parsing"},
      {R"({"endpoint":"e","model":"m"} x)", "trailing characters"},
      {R"(["e", null, "m"])", "struct CustomOpenAIConfig with 7 elements"},
      {R"({"endpoint":"e","model":"m","extraHeaders":{"X":1}})", "invalid type: integer `1`"},
  };
  for (const Case& c : cases) {
    store_openai(c.stored);
    auto config = get_custom_openai_config(pool);
    if (c.error == nullptr) {
      ASSERT_TRUE(config.ok()) << c.stored << ": " << config.error_text();
      EXPECT_TRUE(config->has_value());
      continue;
    }
    ASSERT_FALSE(config.ok()) << c.stored;
    // rfind with position 0 can match only at the start, so this tests a prefix. The parser's own
    // message and its line number follow it and are searched for separately.
    EXPECT_EQ(config.error_text().rfind("encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: ", 0), 0u)
        << config.error_text();
    EXPECT_NE(config.error_text().find(c.error), std::string::npos) << c.stored << " -> " << config.error_text();
    EXPECT_NE(config.error_text().find(" at line "), std::string::npos) << config.error_text();
  }
}

TEST_F(EndpointConfig, SummaryConfigValuesAndProtectedKey) {
  // The raw string is closed and reopened around the protected key, which differs from the clear
  // text the reader must return.
  store_openai(R"({"endpoint":"http://127.0.0.1:9/v1","apiKey":")" + *pool.keys()->protect("sk-1") +
               R"(","model":"m","maxTokens":-5,"temperature":1,"topP":0.5,"extraHeaders":{"X-A":"1","X-A":"2"}})");
  auto config = get_custom_openai_config(pool);
  ASSERT_TRUE(config.ok() && config->has_value()) << config.error_text();
  const CustomOpenAIConfig& c = **config;
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:9/v1");
  EXPECT_EQ(c.apiKey, "sk-1");
  EXPECT_EQ(c.maxTokens, -5);
  EXPECT_EQ(c.temperature, 1.0f);
  EXPECT_EQ(c.topP, 0.5f);
  ASSERT_TRUE(c.extraHeaders.has_value());
  EXPECT_EQ(c.extraHeaders->at("X-A"), "2") << "a repeated header keeps its later value";

  // A key stored without protection comes back as it is.
  store_openai(R"(["e", "clear-key", "m", null, null, null])");
  config = get_custom_openai_config(pool);
  EXPECT_EQ((*config)->apiKey, "clear-key");
  EXPECT_FALSE((*config)->extraHeaders.has_value());
}

TEST_F(EndpointConfig, TranscriptConfigDefaultsAndBrokenTextReadsAsAbsent) {
  // This reader knows the key as api_key, so the summary config's spelling apiKey is an unknown
  // field and is skipped, leaving the key absent.
  store_transcript(R"({"endpoint":"http://127.0.0.1:9","apiKey":"skipped"})");
  auto config = get_custom_transcript_config(pool);
  ASSERT_TRUE(config.ok() && config->has_value());
  EXPECT_EQ((*config)->protocol, "openai");
  EXPECT_FALSE((*config)->api_key.has_value());
  EXPECT_FALSE((*config)->model.has_value());
  EXPECT_FALSE((*config)->extra_headers.has_value());

  // In array form only the endpoint is needed; the protocol falls back to openai.
  store_transcript(R"(["e"])");
  EXPECT_EQ((*get_custom_transcript_config(pool))->protocol, "openai");

  store_transcript(R"({"endpoint":"e","api_key":")" + *pool.keys()->protect("dg") + R"(","protocol":"deepgram"})");
  config = get_custom_transcript_config(pool);
  EXPECT_EQ((*config)->api_key, "dg");
  EXPECT_EQ((*config)->protocol, "deepgram");

  {
    // Blank text counts as nothing stored, so it gives no warning. The block ends this capture
    // before the next one starts, because a capture's destructor clears the shared log sink.
    test::LogCapture logs;
    store_transcript(" \n ");
    EXPECT_FALSE(get_custom_transcript_config(pool)->has_value());
    EXPECT_TRUE(logs.lines().empty());
  }
  // A missing protocol gets the default, but an explicit null is an error. The empty array fails
  // because it holds no endpoint.
  for (const char* broken : {R"({"endpoint":"e","protocol":null})", "null", R"({"endpoint":"e"} x)", "[]"}) {
    // A new capture for each text keeps a warning from an earlier turn from satisfying the check
    // below.
    test::LogCapture logs;
    store_transcript(broken);
    auto absent = get_custom_transcript_config(pool);
    // Broken text must still give a successful result, only one without a value.
    ASSERT_TRUE(absent.ok()) << broken;
    EXPECT_FALSE(absent->has_value()) << broken;
    EXPECT_TRUE(logs.contains("WARN app_lib::database::repositories::setting: Failed to parse customTranscriptConfig JSON: "))
        << broken;
  }
}

}  // namespace
}  // namespace vl::database
