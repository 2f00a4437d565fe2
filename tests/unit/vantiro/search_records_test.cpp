/*
 * Pins how search answers and upload results pass between JSON text and records. The reading tests
 * feed whole texts to the decoder and compare the exact error text with its line and column, so a
 * change in the order of checks shows up as well as a change of wording. The writing tests pass
 * `to_json()` to `dump_compact` and compare complete strings, which fixes the key order and the
 * writing of absent values as null. The upload test covers how the message of a refusal is taken
 * from an answer's body. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "unit/vantiro/read_cases.hpp"
#include "vantiro/search.hpp"
#include "vantiro/upload_result.hpp"

namespace vl::vantiro {
namespace {

// The count has to be an integer from 0 to 4294967295, the largest unsigned 32-bit value; one
// more, a minus sign or a decimal point is refused, even for 3.0. Null stands for an absent
// optional but not for an absent list: `conversations` may be missing, yet may not be null.
TEST(ConversationSearchRecords, reads_and_refuses_with_the_readers_texts) {
  // The third text is the expected error, empty for input that reads. Its column is where reading
  // stopped: in `count 3.0` the number fills columns 56 to 58, so 58 is reported, and a missing
  // field is noticed at the closing brace, column 20 for the empty hit. A hit may also be an array
  // in field order. Two elements are enough because the five optionals may be left off, one is too
  // few, and an eighth is refused at its first character, column 53.
  test::expect_decode_cases<ConversationsResponse>({
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"two hits", R"({"conversations":[{"source":"sms","id":"c1","unreadCount":3},["mail","c2"]],"total":2})", ""},
      {"largest count", R"({"conversations":[{"source":"s","id":"c","unreadCount":4294967295}]})", ""},
      {"null optionals", R"({"conversations":[{"source":"s","id":"c","contactName":null,"unreadCount":null}]})", ""},
      {"conversations null", R"({"conversations":null})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {"count 3.0", R"({"conversations":[{"source":"s","id":"c","unreadCount":3.0}]})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 58"},
      {"count -1", R"({"conversations":[{"source":"s","id":"c","unreadCount":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {"count above u32", R"({"conversations":[{"source":"s","id":"c","unreadCount":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
      {"source reported before id", R"({"conversations":[{}]})", "missing field `source` at line 1 column 20"},
      {"no id", R"({"conversations":[{"source":"s"}]})", "missing field `id` at line 1 column 32"},
      {"id a number", R"({"conversations":[{"source":"s","id":9}]})",
       "invalid type: integer `9`, expected a string at line 1 column 38"},
      {"hit array of one", R"({"conversations":[["s"]]})",
       "invalid length 1, expected struct ConversationHit with 7 elements at line 1 column 23"},
      {"hit array of eight", R"({"conversations":[["s","c",null,null,null,null,null,1]]})",
       "trailing characters at line 1 column 53"},
      {"hit a text", R"({"conversations":["c"]})",
       "invalid type: string \"c\", expected struct ConversationHit at line 1 column 21"},
      {"a number", "1", "invalid type: integer `1`, expected struct ConversationsResponse at line 1 column 1"},
      {"another value after it", "{} {}", "trailing characters at line 1 column 4"},
  });
}

TEST(ConversationSearchRecords, hits_land_in_place_and_are_written_with_every_key) {
  auto read = json::decode_text<ConversationsResponse>(
      R"({"conversations":[{"source":"sms","id":"c1","contactName":"Ann","lastMessagePreview":"See you",)"
      R"("lastMessageAt":"2026-03-02T09:00:00Z","unreadCount":3,"lastMessageDirection":"inbound"},["mail","c2"]]})");
  ASSERT_TRUE(read) << read.error_text();
  ASSERT_EQ(read->conversations.size(), 2U);
  const ConversationHit& full = read->conversations[0];
  EXPECT_EQ(full, (ConversationHit{"sms", "c1", "Ann", "See you", "2026-03-02T09:00:00Z", 3U, "inbound"}));
  // Read from the two-element array, so the five fields it leaves off must end up empty and not as
  // empty strings or a zero count.
  EXPECT_EQ(read->conversations[1],
            (ConversationHit{"mail", "c2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // The expected keys are not in alphabetical order, so `to_json()` has to keep the order of
  // insertion; a default nlohmann::json object would sort them and put `contactName` first.
  EXPECT_EQ(json::dump_compact(full.to_json()),
            R"({"source":"sms","id":"c1","contactName":"Ann","lastMessagePreview":"See you",)"
            R"("lastMessageAt":"2026-03-02T09:00:00Z","unreadCount":3,"lastMessageDirection":"inbound"})");
  EXPECT_EQ(json::dump_compact(read->conversations[1].to_json()),
            R"({"source":"mail","id":"c2","contactName":null,"lastMessagePreview":null,"lastMessageAt":null,)"
            R"("unreadCount":null,"lastMessageDirection":null})");
}

TEST(ContactSearchRecords, reads_and_refuses_with_the_readers_texts) {
  // Contacts, companies and rows are stricter than conversation hits in array form: all 7, 1 or 2
  // elements must be there, with null for an absent optional. The object form may leave optionals
  // out. `row of one` shows both: its contact with only an id reads, and the row fails at its
  // closing bracket, column 23. A repeated key is refused only if it is a known one; the second
  // `id` fails at the end of the key, column 33, before its value is read.
  test::expect_decode_cases<CrmResponse>({
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"one row", R"({"result":[{"item":{"id":"p1","crmCompany":{"name":"Acme"}},"nextAppointmentIso":null}]})", ""},
      {"row arrays", R"({"result":[[["p1",null,null,null,null,null,[null]],"2026-03-02T09:00:00Z"]]})", ""},
      {"unknown keys, repeated", R"({"result":[],"page":1,"page":2})", ""},
      {"result null", R"({"result":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"item null", R"({"result":[{"item":null}]})",
       "invalid type: null, expected struct CrmContact at line 1 column 23"},
      {"row without item", R"({"result":[{"nextAppointmentIso":"x"}]})", "missing field `item` at line 1 column 37"},
      {"contact without id", R"({"result":[{"item":{"email":"a@example.com"}}]})",
       "missing field `id` at line 1 column 44"},
      {"contact id a number", R"({"result":[{"item":{"id":12}}]})",
       "invalid type: integer `12`, expected a string at line 1 column 27"},
      {"contact id null", R"({"result":[{"item":{"id":null}}]})",
       "invalid type: null, expected a string at line 1 column 29"},
      {"company a text", R"({"result":[{"item":{"id":"p","crmCompany":"Acme"}}]})",
       "invalid type: string \"Acme\", expected struct CrmCompany at line 1 column 48"},
      {"company empty array", R"({"result":[{"item":{"id":"p","crmCompany":[]}}]})",
       "invalid length 0, expected struct CrmCompany with 1 element at line 1 column 44"},
      {"contact short array", R"({"result":[{"item":["p","Ann"]}]})",
       "invalid length 2, expected struct CrmContact with 7 elements at line 1 column 30"},
      {"row of one", R"({"result":[[{"id":"p"}]]})",
       "invalid length 1, expected struct CrmRow with 2 elements at line 1 column 23"},
      {"id twice", R"({"result":[{"item":{"id":"p","id":"p"}}]})", "duplicate field `id` at line 1 column 33"},
      {"a text", R"("x")", "invalid type: string \"x\", expected struct CrmResponse at line 1 column 3"},
  });

  auto row = json::decode_text<CrmRow>(
      R"({"item":{"id":"p1","firstName":" Ann ","lastName":"Lee","email":"a@example.com","phoneNumber":"+1 555",)"
      R"("employer":"Self","crmCompany":{"name":"Acme"}},"nextAppointmentIso":"2026-03-02T09:00:00Z"})");
  ASSERT_TRUE(row) << row.error_text();
  // The spaces around the first name survive, so decoding does no trimming and whoever builds a
  // display name has to do it.
  EXPECT_EQ(row->item, (CrmContact{"p1", " Ann ", "Lee", "a@example.com", "+1 555", "Self", CrmCompany{"Acme"}}));
  EXPECT_EQ(row->nextAppointmentIso, std::optional<std::string>("2026-03-02T09:00:00Z"));
}

TEST(ContactSearchRecords, contact_hits_are_written_compact_with_every_key) {
  const ContactHit full{"p1", "Ann Lee", "a@example.com", "+1 555", "Acme", "2026-03-02T09:00:00Z"};
  EXPECT_EQ(json::dump_compact(full.to_json()),
            R"({"id":"p1","name":"Ann Lee","email":"a@example.com","phone":"+1 555","company":"Acme",)"
            R"("nextAppointment":"2026-03-02T09:00:00Z"})");
  // The name is a plain string, so an empty one is written as "" while the absent optionals become
  // null.
  const ContactHit bare{"p2", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump_compact(bare.to_json()),
            R"({"id":"p2","name":"","email":null,"phone":null,"company":null,"nextAppointment":null})");
  // The name holds a real line feed, two quotes and one backslash; in the raw string below each of
  // them appears as a two-character escape.
  const ContactHit escaped{"p3", "Line\n\"Q\"\\", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump_compact(escaped.to_json()),
            R"({"id":"p3","name":"Line\n\"Q\"\\","email":null,"phone":null,"company":null,"nextAppointment":null})");
}

TEST(UploadResultRecord, accepted_and_refused_uploads_are_written_in_order) {
  EXPECT_EQ(json::dump_compact(SyncTranscriptionResult::accepted().to_json()),
            R"({"ok":true,"refused":false,"message":null})");

  struct RefusalCase {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string fallback = "vantiro refused this upload for this appointment.";
  // A message is taken only if the whole body is one JSON object whose `message` is a string, and
  // then even an empty one is kept. Everything else gives the fallback, including an object with
  // text after it, whose `message` could otherwise have been read.
  const std::vector<RefusalCase> cases = {
      {"the answer's message", R"({"message":"Already has a transcript"})", "Already has a transcript"},
      {"an empty message is a message", R"({"message":""})", ""},
      {"not JSON", "Conflict", fallback},
      {"empty body", "", fallback},
      {"message not a string", R"({"message":409})", fallback},
      {"message null", R"({"message":null})", fallback},
      {"no message key", R"({"error":"conflict"})", fallback},
      {"a JSON text, not an object", R"("message")", fallback},
      {"JSON followed by text", R"({"message":"x"} trailing)", fallback},
  };
  for (const auto& c : cases) {
    const SyncTranscriptionResult r = SyncTranscriptionResult::refusal(c.body);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.refused) << c.name;
    // The message is compared as a filled optional, so a refusal that left it absent would fail
    // even where the expected text is empty.
    EXPECT_EQ(r.message, std::optional<std::string>(c.message)) << c.name;
  }
  EXPECT_EQ(json::dump_compact(SyncTranscriptionResult::refusal("").to_json()),
            R"({"ok":false,"refused":true,"message":"vantiro refused this upload for this appointment."})");
}

}  // namespace
}  // namespace vl::vantiro
