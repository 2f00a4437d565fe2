// The transcription settings commands over a real database file: provider, model and keys, the
// custom endpoint record, the custom vocabulary, and keys that never reach the file in the clear.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "app/handlers/transcription_settings_commands.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "transcription/transcript_config.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/vocabulary_settings.hpp"
#include "unit/database/db_test_support.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::transcription {
namespace {

using nlohmann::json;

class Settings : public ::testing::Test {
 protected:
  Settings() { app_.manage(std::make_shared<database::AppState>(state_)); }

  const database::Pool& pool() const { return state_.db_manager.pool(); }

  // The command's answer as compact JSON, or "error: <text>".
  std::string call(std::string_view name, json args = json::object()) {
    for (const auto& [command, fn] : transcription_settings_commands()) {
      if (command != name) continue;
      CommandContext context(app_, std::string(name), std::move(args), "main");
      auto answer = fn(context);
      return answer ? answer->dump() : "error: " + answer.error_text();
    }
    ADD_FAILURE() << name << " is not a transcription settings command";
    return {};
  }
  std::string value(std::string_view sql) { return test::scalar(pool(), sql); }
  std::string transcript_column(std::string_view column) {
    return value("SELECT " + std::string(column) + " AS value FROM transcript_settings WHERE id = '1'");
  }

  test::TempDir dir_;
  database::AppState state_{test::open_fresh(dir_)};
  shell::App app_;
};

constexpr const char* kSaved = R"({"status":"success","message":"Transcript configuration saved successfully"})";
constexpr const char* kEndpointSaved =
    R"({"status":"success","message":"Custom transcription endpoint saved successfully"})";

TEST_F(Settings, a_saved_configuration_reads_back_with_its_key) {
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "parakeet"}}), R"("")");
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "openai"}, {"model", "whisper-1"}, {"apiKey", "sk-1"}}),
            kSaved);
  auto config = api_get_transcript_config(state_);
  ASSERT_TRUE(config) << config.error_text();
  EXPECT_EQ(*config, (TranscriptConfig{"openai", "whisper-1", "sk-1"}));

  // An empty or absent key keeps the stored one; blanks are a key.
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "openai"}, {"model", "m2"}, {"apiKey", ""}}), kSaved);
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "openai"}}), R"("sk-1")");
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "groq"}, {"model", "m3"}, {"apiKey", "   "}}), kSaved);
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "groq"}}), R"("   ")");
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "openai"}}), R"("sk-1")");
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "deepgram"}}), R"("")");

  // Whisper's key goes to its own column and nowhere else; the engines without a column store none.
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "base"}, {"apiKey", "w"}}),
            kSaved);
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "localWhisper"}}), R"("w")");
  EXPECT_EQ(transcript_column("deepgramApiKey"), "NULL");
  EXPECT_EQ(transcript_column("elevenLabsApiKey"), "NULL");
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "customEndpoint"}, {"model", "x"}, {"apiKey", "k"}}),
            kSaved);
  config = api_get_transcript_config(state_);
  EXPECT_EQ(*config, (TranscriptConfig{"customEndpoint", "x", std::nullopt}));
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "small"}}), kSaved);
  EXPECT_EQ(*api_get_transcript_config(state_), (TranscriptConfig{"localWhisper", "small", "w"}));
}

TEST_F(Settings, an_unknown_provider_is_refused_before_anything_is_stored) {
  const std::string refusal =
      "error: Unknown transcription provider '{}'. Use one of: parakeet, localWhisper, customEndpoint, openai, groq, "
      "deepgram, elevenLabs.";
  auto refused = [&](const std::string& provider) {
    std::string text = refusal;
    return text.replace(text.find("{}"), 2, provider);
  };
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "foo"}, {"model", "m"}}), refused("foo"));
  EXPECT_EQ(value("SELECT CAST(count(*) AS TEXT) AS value FROM transcript_settings"), "0");

  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "base"}}), kSaved);
  for (const char* provider : {"OpenAI", "parakeet ", ""}) {
    EXPECT_EQ(call("api_save_transcript_config", {{"provider", provider}, {"model", "m"}, {"apiKey", "k"}}),
              refused(provider));
  }
  EXPECT_EQ(*api_get_transcript_config(state_), (TranscriptConfig{"localWhisper", "base", std::nullopt}));
  const std::string lookup = call("api_get_transcript_api_key", {{"provider", "OpenAI"}});
  EXPECT_TRUE(lookup.ends_with("Invalid provider: OpenAI")) << lookup;
  EXPECT_TRUE(call("api_save_transcript_config", {{"model", "m"}}).starts_with("error: invalid args `provider`"));
}

TEST_F(Settings, commands_are_refused_while_the_database_is_closed) {
  shell::App closed;
  for (const auto& [name, fn] : transcription_settings_commands()) {
    // The connection check needs no database: the first launch runs it before the library exists.
    if (name == "api_test_custom_transcript_connection") continue;
    CommandContext context(closed, std::string(name),
                           {{"provider", "parakeet"}, {"model", "m"}, {"endpoint", "https://a"}, {"terms", json::array()}},
                           "main");
    auto answer = fn(context);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error_text(), "The state `state` of command `" + std::string(name) + "` is not registered yet");
  }
}

TEST_F(Settings, the_custom_endpoint_is_assembled_checked_and_stored_whole) {
  const struct {
    json args;
    std::string answer;  // the saved record, or the error
  } cases[] = {
      {{{"endpoint", "  https://stt.example/v1 "}, {"apiKey", " k "}, {"model", "nova-2"}, {"protocol", "deepgram"}},
       R"({"endpoint":"https://stt.example/v1","api_key":" k ","model":"nova-2","protocol":"deepgram","extra_headers":null})"},
      {{{"endpoint", "https://stt.example"}, {"apiKey", "   "}, {"model", " "}, {"protocol", "  "}},
       R"({"endpoint":"https://stt.example","api_key":null,"model":null,"protocol":"openai","extra_headers":null})"},
      {{{"endpoint", "http://stt.example"}},
       R"({"endpoint":"http://stt.example","api_key":null,"model":null,"protocol":"openai","extra_headers":null})"},
      {{{"endpoint", "http://127.0.0.1:9000/v1"}, {"apiKey", "local"}},
       R"({"endpoint":"http://127.0.0.1:9000/v1","api_key":"local","model":null,"protocol":"openai","extra_headers":null})"},
      {{{"endpoint", "http://localhost:9000"}, {"apiKey", "local"}},
       R"({"endpoint":"http://localhost:9000","api_key":"local","model":null,"protocol":"openai","extra_headers":null})"},
      {{{"endpoint", "   "}}, "error: Endpoint URL is required"},
      {{{"endpoint", "stt.example"}}, "error: Endpoint must start with http:// or https://"},
      {{{"endpoint", "HTTPS://stt.example"}}, "error: Endpoint must start with http:// or https://"},
      {{{"endpoint", "https://stt.example"}, {"protocol", "Deepgram"}},
       "error: Unknown protocol 'Deepgram'. Use 'openai' or 'deepgram'."},
      {{{"endpoint", "https://stt.example"}, {"protocol", " deepgram"}},
       "error: Unknown protocol ' deepgram'. Use 'openai' or 'deepgram'."},
      // A server of one's own network over plain http keeps its key.
      {{{"endpoint", "http://192.168.1.20:9000/v1"}, {"apiKey", "sk-lan"}},
       R"({"endpoint":"http://192.168.1.20:9000/v1","api_key":"sk-lan","model":null,"protocol":"openai","extra_headers":null})"},
  };
  EXPECT_EQ(call("api_get_custom_transcript_config"), "null");
  std::string stored = "null";
  for (const auto& c : cases) {
    const std::string saved = call("api_save_custom_transcript_config", c.args);
    if (c.answer.starts_with("error: ")) {
      EXPECT_EQ(saved, c.answer) << c.args.dump();
    } else {
      EXPECT_EQ(saved, kEndpointSaved) << c.args.dump();
      stored = c.answer;
    }
    // A refusal leaves the previous record.
    EXPECT_EQ(call("api_get_custom_transcript_config"), stored) << c.args.dump();
  }
  // The first save made the row with the default engine, and no save selects the endpoint.
  EXPECT_EQ(*api_get_transcript_config(state_), TranscriptConfig::defaults());
}

TEST_F(Settings, the_custom_endpoint_save_keeps_the_engine_choice_and_replaces_the_key) {
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "base"}, {"apiKey", "w"}}),
            kSaved);
  EXPECT_EQ(call("api_save_custom_transcript_config", {{"endpoint", "https://stt.example"}, {"apiKey", "k1"}}),
            kEndpointSaved);
  EXPECT_EQ(call("api_save_custom_transcript_config", {{"endpoint", "https://stt.example"}}), kEndpointSaved);
  EXPECT_EQ(json::parse(call("api_get_custom_transcript_config"))["api_key"], nullptr);
  EXPECT_EQ(*api_get_transcript_config(state_), (TranscriptConfig{"localWhisper", "base", "w"}));
}

TEST_F(Settings, the_services_inference_endpoint_takes_the_accounts_credentials) {
  const json args = {{"endpoint", "https://api.vantiro.app/v4/inference/v1"}, {"apiKey", "typed"}, {"protocol", "x"}};
  EXPECT_EQ(call("api_save_custom_transcript_config", args),
            "error: vantiro cloud requires a connected vantiro account. Connect your API key in Settings → vantiro "
            "first.");
  EXPECT_EQ(call("api_get_custom_transcript_config"), "null");

  auto service = std::make_shared<TranscriptionService>();
  service->set_account_auth_resolver([](shell::App&) {
    return std::optional<AccountAuth>(AccountAuth{"account-key", {{"x-vantiro-api-user-id", "u-7"}}});
  });
  app_.manage(service);
  json valid = args;
  valid["protocol"] = "openai";
  EXPECT_EQ(call("api_save_custom_transcript_config", valid), kEndpointSaved);
  EXPECT_EQ(call("api_get_custom_transcript_config"),
            R"({"endpoint":"https://api.vantiro.app/v4/inference/v1","api_key":"account-key","model":null,)"
            R"("protocol":"openai","extra_headers":{"x-vantiro-api-user-id":"u-7"}})");
}

TEST_F(Settings, stored_endpoint_texts_read_by_the_records_rules_and_warn_without_their_values) {
  ASSERT_TRUE(database::save_transcript_config(pool(), "parakeet", "m").ok());
  const struct {
    const char* stored;
    const char* answer;
  } cases[] = {
      {R"({"endpoint":"https://a","api_key":"clear-old"})",
       R"({"endpoint":"https://a","api_key":"clear-old","model":null,"protocol":"openai","extra_headers":null})"},
      {R"({"endpoint":"https://a","unknown":1,"protocol":"deepgram"})",
       R"({"endpoint":"https://a","api_key":null,"model":null,"protocol":"deepgram","extra_headers":null})"},
      {R"({"api_key":"k"})", "null"},
      {R"({"endpoint":"https://a","protocol":null})", "null"},
      {R"({"endpoint":"https://a","api_key":"sk-in-the-log","extra_headers":"sk-in-the-log"})", "null"},
      {"  ", "null"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto statement = std::string("UPDATE transcript_settings SET customTranscriptConfig = '") + c.stored + "'";
    test::exec(pool(), statement);
    EXPECT_EQ(call("api_get_custom_transcript_config"), c.answer) << c.stored;
    EXPECT_FALSE(logs.contains("sk-in-the-log")) << c.stored;
  }
}

TEST_F(Settings, saved_keys_are_not_in_the_database_file_in_the_clear) {
  const std::string transcript_key = "sk-transcribe-9f3a1c";
  const std::string endpoint_key = "sk-endpoint-77b2e0";
  test::LogCapture logs;
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "deepgram"}, {"model", "nova"}, {"apiKey", transcript_key}}),
            kSaved);
  EXPECT_EQ(call("api_save_custom_transcript_config", {{"endpoint", "https://stt.example"}, {"apiKey", endpoint_key}}),
            kEndpointSaved);
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "deepgram"}}), "\"" + transcript_key + "\"");
  EXPECT_EQ(json::parse(call("api_get_custom_transcript_config"))["api_key"], endpoint_key);
  EXPECT_TRUE(transcript_column("deepgramApiKey").starts_with("vlsec1:"));

  std::string bytes;
  for (const char* name : {"meeting_minutes.sqlite", "meeting_minutes.sqlite-wal"}) {
    std::ifstream in(dir_ / name, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.find("vlsec1:"), std::string::npos);
  for (const auto& key : {transcript_key, endpoint_key}) {
    EXPECT_EQ(bytes.find(key), std::string::npos) << key;
    EXPECT_FALSE(logs.contains(key)) << key;
  }
}

TEST(Vocabulary, cleaning_keeps_the_first_form_of_each_term_up_to_fifty) {
  const std::string forty_five(45, 'a');
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"Ravensworth", "RAVENSWORTH", "ravensworth"}, {"Ravensworth"}},
      {{"  NightOwl \t", "   ", ""}, {"NightOwl"}},
      {{forty_five, std::string(40, 'A') + "zz"}, {std::string(40, 'a')}},
      {{"Straße", "STRASSE", "ÉCOLE", "école"}, {"Straße", "STRASSE", "ÉCOLE"}},
      {{std::string(39, 'b') + " tail"}, {std::string(39, 'b') + " "}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_vocabulary(c.in), c.out);

  std::vector<std::string> many{"", "dup", "DUP"};
  for (int i = 0; i < 60; ++i) many.push_back("term" + std::to_string(i));
  const auto kept = clean_vocabulary(many);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "dup");
  EXPECT_EQ(kept.back(), "term48");
}

TEST_F(Settings, the_vocabulary_is_stored_returned_and_given_to_the_whisper_engine) {
  EXPECT_EQ(call("api_get_custom_vocabulary"), "[]");
  // Without an engine in memory the list is still stored.
  EXPECT_EQ(call("api_save_custom_vocabulary", {{"terms", {" Ravensworth ", "ravensworth", "Q3 OKRs"}}}),
            R"(["Ravensworth","Q3 OKRs"])");
  EXPECT_EQ(value("SELECT customVocabulary AS value FROM settings WHERE id = '1'"), R"(["Ravensworth","Q3 OKRs"])");
  EXPECT_EQ(value("SELECT provider || ' ' || model || ' ' || whisperModel AS value FROM settings"),
            "openai gpt-6-luna large-v3");
  EXPECT_EQ(call("api_get_custom_vocabulary"), R"(["Ravensworth","Q3 OKRs"])");

  auto whisper = std::make_shared<whisper_engine::WhisperService>();
  whisper->set_models_directory(dir_.path());
  ASSERT_TRUE(whisper->init().ok());
  app_.manage(whisper);
  test::exec(pool(), "UPDATE settings SET provider = 'groq', model = 'llama' WHERE id = '1'");
  EXPECT_EQ(call("api_save_custom_vocabulary", {{"terms", {"Alpha", "Beta"}}}), R"(["Alpha","Beta"])");
  EXPECT_EQ(whisper->engine()->initial_prompt(), "Alpha, Beta");
  EXPECT_EQ(value("SELECT provider || ' ' || model AS value FROM settings"), "groq llama");

  test::LogCapture logs;
  EXPECT_EQ(call("api_save_custom_vocabulary", {{"terms", json::array()}}), "[]");
  EXPECT_EQ(value("SELECT customVocabulary AS value FROM settings WHERE id = '1'"), "[]");
  EXPECT_EQ(whisper->engine()->initial_prompt(), std::nullopt);
  EXPECT_TRUE(logs.contains("Whisper vocabulary bias cleared"));
  EXPECT_TRUE(logs.contains("Custom vocabulary saved: 0 terms"));
}

TEST_F(Settings, a_stored_vocabulary_that_is_no_list_of_texts_reads_as_empty) {
  EXPECT_EQ(call("api_save_custom_vocabulary", {{"terms", {"x"}}}), R"(["x"])");
  for (const char* stored : {R"({"a":"b"})", "5", R"(["ok",3])", "not json"}) {
    test::exec(pool(), std::string("UPDATE settings SET customVocabulary = '") + stored + "'");
    EXPECT_EQ(call("api_get_custom_vocabulary"), "[]") << stored;
  }
}

}  // namespace
}  // namespace vl::transcription
