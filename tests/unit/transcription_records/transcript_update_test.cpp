// The transcript update record's JSON form: key order, number forms, and what reading refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "transcription/transcript_update.hpp"
#include "support/json.hpp"

namespace vl::transcription {
namespace {

TranscriptUpdate sample_update() {
  TranscriptUpdate u;
  u.text = "Hello \"world\"";
  u.timestamp = "09:05:03";
  u.source = "Audio";
  u.sequence_id = 7;
  u.chunk_start_time = 10.0;
  u.is_partial = false;
  u.confidence = 0.85f;
  u.audio_start_time = 10.0;
  u.audio_end_time = 12.5;
  u.duration = 2.5;
  u.speaker = "mic";
  u.words = {{"Hello", 10.0, 10.4}, {"world", 10.4, 12.5}};
  return u;
}

TEST(TranscriptUpdateJson, is_compact_with_keys_in_field_order) {
  EXPECT_EQ(sample_update().to_json_text(),
            R"({"text":"Hello \"world\"","timestamp":"09:05:03","source":"Audio","sequence_id":7,)"
            R"("chunk_start_time":10.0,"is_partial":false,"confidence":0.85,"audio_start_time":10.0,)"
            R"("audio_end_time":12.5,"duration":2.5,"speaker":"mic",)"
            R"("words":[{"w":"Hello","s":10.0,"e":10.4},{"w":"world","s":10.4,"e":12.5}]})");
}

TEST(TranscriptUpdateJson, round_trips_and_reads_the_speaker_as_none_when_null_or_absent) {
  auto u = sample_update();
  u.confidence = 0.1f;
  auto back = TranscriptUpdate::from_json(nlohmann::json::parse(u.to_json_text()));
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(back->to_json_text(), u.to_json_text());
  EXPECT_EQ(back->confidence, 0.1f);

  u.speaker.reset();
  u.words.clear();
  const std::string written = u.to_json_text();
  EXPECT_NE(written.find(R"("speaker":null,"words":[])"), std::string::npos) << written;
  auto without = TranscriptUpdate::from_json(nlohmann::json::parse(written));
  ASSERT_TRUE(without) << without.error_text();
  EXPECT_FALSE(without->speaker);
  EXPECT_TRUE(without->words.empty());

  auto j = nlohmann::json::parse(written);
  j.erase("speaker");
  j["id"] = "seg_7";  // unknown keys are ignored
  auto omitted = TranscriptUpdate::from_json(j);
  ASSERT_TRUE(omitted) << omitted.error_text();
  EXPECT_FALSE(omitted->speaker);
}

TEST(TranscriptUpdateJson, writes_non_finite_numbers_as_null_which_do_not_read_back) {
  auto u = sample_update();
  u.duration = std::numeric_limits<double>::infinity();
  u.audio_end_time = std::numeric_limits<double>::quiet_NaN();
  const std::string written = u.to_json_text();
  EXPECT_NE(written.find(R"("audio_end_time":null,"duration":null)"), std::string::npos) << written;
  EXPECT_FALSE(TranscriptUpdate::from_json(nlohmann::json::parse(written)));
}

TEST(TranscriptUpdateJson, reads_the_array_form_of_both_records) {
  auto j = nlohmann::json::parse(
      R"(["hi","00:00:01","Audio",3,1.5,true,1,1.5,2.0,0.5,null,[["hi",1.5,2.0]]])");
  auto u = TranscriptUpdate::from_json(j);
  ASSERT_TRUE(u) << u.error_text();
  EXPECT_EQ(u->sequence_id, 3u);
  EXPECT_TRUE(u->is_partial);
  EXPECT_EQ(u->confidence, 1.0f);
  ASSERT_EQ(u->words.size(), 1u);
  EXPECT_EQ(u->words[0].w, "hi");
  EXPECT_EQ(u->words[0].e, 2.0);
  j.erase(j.size() - 1);
  EXPECT_FALSE(TranscriptUpdate::from_json(j));
}

TEST(TranscriptUpdateJson, refuses_malformed_payloads) {
  const std::string good = sample_update().to_json_text();
  struct Case {
    const char* what;
    std::string text;
    const char* error_part;
  } cases[] = {
      {"words missing", R"({"text":"a","timestamp":"t","source":"Audio","sequence_id":1,"chunk_start_time":0,)"
                        R"("is_partial":false,"confidence":0.5,"audio_start_time":0,"audio_end_time":1,"duration":1})",
       "missing field `words`"},
      {"negative sequence id", std::string(good).replace(good.find("\"sequence_id\":7"), 15, "\"sequence_id\":-1"),
       "invalid"},
      {"fractional sequence id", std::string(good).replace(good.find("\"sequence_id\":7"), 15, "\"sequence_id\":1.5"),
       "invalid"},
      {"null text", std::string(good).replace(good.find("\"Hello \\\"world\\\"\""), 17, "null"), "invalid type: null"},
      {"null word start", std::string(good).replace(good.find("\"s\":10.0"), 8, "\"s\":null"), "invalid type: null"},
      {"not an object", "\"text\"", "struct TranscriptUpdate"},
      {"word not an object", std::string(good).replace(good.find("{\"w\":\"Hello\",\"s\":10.0,\"e\":10.4}"), 31, "7"),
       "struct WordTiming"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<TranscriptUpdate>(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error_text().find(c.error_part), std::string::npos) << c.what << ": " << r.error_text();
  }
  // A key given twice is refused.
  std::string twice = good;
  twice.insert(1, R"("text":"x",)");
  EXPECT_FALSE(json::decode_text<TranscriptUpdate>(twice));
}

TEST(TranscriptionErrorText, renders_each_kind_and_carries_it) {
  using Kind = TranscriptionError::Kind;
  const struct {
    Error error;
    const char* text;
    Kind kind;
  } cases[] = {
      {TranscriptionError::model_not_loaded(), "No transcription model is loaded", Kind::ModelNotLoaded},
      {TranscriptionError::audio_too_short(1200, 4800), "Audio too short: 1200 samples (minimum 4800)", Kind::AudioTooShort},
      {TranscriptionError::engine_failed("boom"), "Transcription engine failed: boom", Kind::EngineFailed},
      {TranscriptionError::unsupported_language("xx"), "Language 'xx' is not supported by this provider",
       Kind::UnsupportedLanguage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.text);
    EXPECT_EQ(TranscriptionError::kind_of(c.error), c.kind) << c.text;
  }
  EXPECT_EQ(TranscriptionError::kind_of(fail("boom")), std::nullopt);
}

}  // namespace
}  // namespace vl::transcription
