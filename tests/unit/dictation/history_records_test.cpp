/*
 * Checks how dictation history records are read from JSON and written back. Reading accepts a
 * record either as an object with keys or as an array of its fields in order, and reports a
 * specific error for wrong shapes, types or ranges. Writing has two forms: to_json for the answer
 * text and to_store_value for the stored file, which differ in key order and in how durations are
 * printed. Both forms must read back to an equal workspace.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dictation/history_records.hpp"
#include "support/json.hpp"

namespace vl::dictation {
namespace {

struct HistoryReadCase {
  const char* name;
  std::string text;
  // Only a part of the message has to match, so a case need not spell out what the reader puts
  // around it.
  std::string error;  // empty: reading succeeds
};

// The two raw strings join into one JSON object. Its duration is a whole number on purpose, to
// test reading an integer into a float field.
const char* const kHistoryEntry =
    R"({"id":"e1","createdAt":"2026-03-01T09:30:00Z","rawText":"hello world","text":"Hello world.",)"
    R"("durationSeconds":3,"transcribeMs":412,"appName":"Mail","language":"en"})";

TEST(DictationHistoryRecords, workspace_forms_accepted_and_refused) {
  const std::string entry = kHistoryEntry;
  // In array form an entry is id, createdAt, rawText, text, durationSeconds, transcribeMs,
  // appName, language, and a replacement is id, heard, corrected, learned. Missing lists are
  // allowed, but missing fields of a record are not. Keys match by exact case, so "ID" is skipped
  // as unknown and id is then missing. The largest 32-bit float is about 3.403e38, so 3.4e38 is
  // read while -3.5e38 and 1e40 are refused.
  const std::vector<HistoryReadCase> cases = {
      {"both lists empty", R"({"entries":[],"replacements":[]})", ""},
      {"empty object", R"({})", ""},
      {"empty array", R"([])", ""},
      {"array with entries only", "[[" + entry + "]]", ""},
      {"entry and replacement", R"({"entries":[)" + entry + R"(],"replacements":[["r1","teh","the",false]]})", ""},
      {"unknown key skipped", R"({"version":3,"entries":[]})", ""},
      {"workspace array of three", R"([[],[],[]])", "trailing characters"},
      {"entries twice", R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
      {"entries not a list", R"({"entries":{}})", "invalid type: map, expected a sequence"},
      {"replacement without learned", R"({"replacements":[{"id":"r","heard":"a","corrected":"b"}]})",
       "missing field `learned`"},
      {"replacement of three texts", R"({"replacements":[["r","a","b"]]})",
       "invalid length 3, expected struct Replacement with 4 elements"},
      {"learned as a string", R"({"replacements":[["r","a","b","true"]]})", "expected a boolean"},
      {"entry of seven", R"({"entries":[["e","t","r","x",1,2,"Mail"]]})",
       "invalid length 7, expected struct Entry with 8 elements"},
      {"entry key with another case", R"({"entries":[{"ID":"e","createdAt":"t","rawText":"r","text":"x",)"
                                      R"("durationSeconds":1,"transcribeMs":2,"appName":"a","language":"en"}]})",
       "missing field `id`"},
      {"negative transcribeMs", R"({"entries":[["e","t","r","x",1,-1,"a","en"]]})", "invalid value: integer `-1`"},
      {"fractional transcribeMs", R"({"entries":[["e","t","r","x",1,12.5,"a","en"]]})",
       "invalid type: floating point `12.5`"},
      {"duration as text", R"({"entries":[["e","t","r","x","1",2,"a","en"]]})", "invalid type: string"},
      // Past the float range it would be written back as null, leaving the history unreadable.
      {"duration past the float range", R"({"entries":[["e","t","r","x",1e40,2,"a","en"]]})",
       "invalid value: floating point `1e40`, expected f32"},
      {"duration past the float range, by key", R"({"entries":[{"id":"e","createdAt":"t","rawText":"r","text":"x",)"
                                                R"("durationSeconds":-3.5e38,"transcribeMs":2,"appName":"a","language":"en"}]})",
       "invalid value: floating point `-3.5e38`, expected f32"},
      {"duration at the float range", R"({"entries":[["e","t","r","x",3.4e38,2,"a","en"]]})", ""},
      {"not a record", R"("workspace")", "expected struct Workspace"},
      {"replacement not a record", R"({"replacements":[7]})", "expected struct Replacement"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<Workspace>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error_text();
    } else {
      // Has to stop the test here, because the next line reads the error, which exists only after
      // a failed read.
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error_text().find(c.error), std::string::npos) << c.name << ": " << read.error_text();
    }
  }
}

TEST(DictationHistoryRecords, an_integer_duration_reads_as_a_float_and_fields_land_in_place) {
  auto entry = json::decode_text<Entry>(kHistoryEntry);
  ASSERT_TRUE(entry) << entry.error_text();
  // The JSON holds 3 without a decimal point; an integer is accepted for a float, although a
  // fraction is refused for transcribeMs.
  EXPECT_EQ(entry->durationSeconds, 3.0F);
  EXPECT_EQ(entry->transcribeMs, 412U);
  EXPECT_EQ(entry->rawText, "hello world");
  EXPECT_EQ(entry->text, "Hello world.");
  EXPECT_EQ(entry->appName, "Mail");
  // The array form has no keys, so this also fixes the order of the fields.
  auto replacement = json::decode_text<Replacement>(R"(["r1","teh","the",true])");
  ASSERT_TRUE(replacement) << replacement.error_text();
  EXPECT_EQ(*replacement, (Replacement{"r1", "teh", "the", true}));
}

TEST(DictationHistoryRecords, round_trips_through_the_answer_text_and_the_store_value) {
  Workspace w;
  // The time is 2^64 - 1, the largest unsigned 64-bit value. It would not survive a detour through
  // a double or a signed integer.
  w.entries.push_back(Entry{"e1", "2026-03-01T09:30:00Z", "um hello", "Hello.", 2.7F, 18446744073709551615ULL,
                            "Terminal", "de"});
  // Empty texts and a zero time must be written and read like other values, not left out.
  w.entries.push_back(Entry{"e2", "t", "", "", 0.1F, 0, "", "auto"});
  w.replacements.push_back(Replacement{"r1", "vantiro", "Vantiro", false});

  const std::string text = json::dump_compact(w.to_json());
  // The answer text keeps the fields in record order, with id first, and the search covers the
  // whole object to pin that order.
  EXPECT_NE(text.find(R"({"id":"r1","heard":"vantiro","corrected":"Vantiro","learned":false})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"e1","createdAt":"2026-03-01T09:30:00Z","rawText":"um hello","text":"Hello.",)"
                      R"("durationSeconds":2.7,"transcribeMs":18446744073709551615,)"),
            std::string::npos)
      << text;
  auto from_text = json::decode_text<Workspace>(text);
  ASSERT_TRUE(from_text) << from_text.error_text();
  EXPECT_EQ(*from_text, w);

  // This value is a plain nlohmann::json object, which sorts its keys by name; the list below is
  // therefore alphabetical and not in record order.
  const nlohmann::json stored = w.to_store_value();
  const nlohmann::json& first = stored["replacements"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"corrected", "heard", "id", "learned"}));
  // The file holds the duration widened to 64 bits; the answer its shortest 32-bit text.
  EXPECT_EQ(json::dump_compact(stored["entries"][0]["durationSeconds"]), "2.700000047683716");
  EXPECT_EQ(json::dump_compact(stored["entries"][1]["durationSeconds"]), "0.10000000149011612");
  Workspace third;
  // 2.7 and 0.1 widen to slightly more than their decimal text. The nearest float to 2.3 lies
  // below it, so this covers the other direction.
  third.entries.push_back(Entry{"e3", "t", "", "", 2.3F, 0, "", "en"});
  EXPECT_EQ(json::dump_compact(third.to_store_value()["entries"][0]["durationSeconds"]), "2.299999952316284");
  EXPECT_EQ(json::dump_compact(third.to_json()["entries"][0]["durationSeconds"]), "2.3");
  // Reads a JSON value directly, without going through text. Narrowing the widened duration gives
  // back the same 32-bit float, so exact equality holds, and the sorted keys make no difference
  // because fields are found by name.
  auto from_store = json::decode<Workspace>(stored);
  ASSERT_TRUE(from_store) << from_store.error_text();
  EXPECT_EQ(*from_store, w);
}

}  // namespace
}  // namespace vl::dictation
