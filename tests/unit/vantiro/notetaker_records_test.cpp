/*
 * Checks how one notetaker entry is decoded from JSON and when the decoded entry covers an
 * appointment. A helper parses a text and then decodes it, handing back a failure of either step
 * in the same result. The first test runs a table of texts through it and compares the coverage
 * answer or, for failing texts, the whole error text. The second test compares complete records,
 * and reads the capture value on its own, because different captures can give the same coverage
 * answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "vantiro/notetaker.hpp"

namespace vl::vantiro {
namespace {

// Entries are read from a value that is already parsed, as the notetaker's answer is.
Result<NotetakerMeeting> read_notetaker_entry(const std::string& text) {
  auto parsed = json::parse_strict(text);
  // A text that does not parse returns the parser's error here, so decoding always starts from a
  // valid JSON value.
  if (!parsed) return parsed.error();
  return json::decode<NotetakerMeeting>(*parsed);
}

struct NotetakerCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds and `covers` applies
  // Failing rows leave this out, since it is not looked at when `error` is set.
  bool covers = false;
};

// Coverage needs an appointment id, a true `willRecord` and a capture other than desktop. An
// unknown capture still covers: "BOT" matches no name, reads as unknown and gives true.
TEST(NotetakerMeetingRecord, reads_entries_and_decides_coverage) {
  // Array rows are positional: appointment id, `willRecord`, capture, status. Three elements are
  // enough because the status may be missing, while a fifth is an error. When a key is repeated
  // the last one counts, so false followed by true covers.
  const std::vector<NotetakerCase> cases = {
      {"empty object", "{}", "", false},
      {"empty array", "[]", "", false},
      {"bot", R"({"appointmentId":"a1","willRecord":true,"capture":"bot"})", "", true},
      {"connect", R"({"appointmentId":"a1","willRecord":true,"capture":"connect"})", "", true},
      {"unknown by name", R"({"appointmentId":"a1","willRecord":true,"capture":"unknown"})", "", true},
      {"upper-case name", R"({"appointmentId":"a1","willRecord":true,"capture":"BOT"})", "", true},
      {"no capture key", R"({"appointmentId":"a1","willRecord":true})", "", true},
      {"desktop", R"({"appointmentId":"a1","willRecord":true,"capture":"desktop"})", "", false},
      {"desktop as a unit map", R"({"appointmentId":"a1","willRecord":true,"capture":{"desktop":null}})", "", false},
      {"will not record", R"({"appointmentId":"a1","willRecord":false,"capture":"bot"})", "", false},
      {"no appointment", R"({"willRecord":true,"capture":"bot"})", "", false},
      {"null appointment and status", R"({"appointmentId":null,"willRecord":true,"status":null})", "", false},
      {"willRecord twice, last true", R"({"appointmentId":"a1","willRecord":false,"willRecord":true})", "", true},
      {"unknown keys skipped", R"({"appointmentId":"a1","willRecord":true,"extra":[1,{"x":null}]})", "", true},
      {"array of three", R"(["a1",true,"bot"])", "", true},
      {"array of four", R"(["a1",true,"desktop","scheduled"])", "", false},
      {"array of five", R"(["a1",true,"bot","s",1])", "invalid length 5, expected fewer elements in array"},
      {"willRecord null", R"({"appointmentId":"a1","willRecord":null})",
       "invalid type: null, expected a boolean"},
      {"willRecord a string", R"({"willRecord":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"appointment a number", R"({"appointmentId":7})", "invalid type: integer `7`, expected a string"},
      {"status a map", R"({"status":{}})", "invalid type: map, expected a string"},
      {"capture map of connect", R"({"appointmentId":"a1","willRecord":true,"capture":{"connect":null}})", "",
       true},
      {"capture map of a non-null", R"({"capture":{"connect":1}})", "invalid type: integer `1`, expected unit"},
      {"capture empty map", R"({"capture":{}})", "invalid value: map, expected map with a single key"},
      {"capture map of two", R"({"capture":{"bot":null,"connect":null}})",
       "invalid value: map, expected map with a single key"},
      {"capture a number", R"({"capture":5})", "invalid type: integer `5`, expected string or map"},
      {"capture null", R"({"capture":null})", "invalid type: null, expected string or map"},
      {"capture an array", R"({"capture":["bot"]})", "invalid type: sequence, expected string or map"},
      {"a text", R"("a1")", "invalid type: string \"a1\", expected struct NotetakerMeeting"},
      {"null", "null", "invalid type: null, expected struct NotetakerMeeting"},
  };
  for (const auto& c : cases) {
    auto read = read_notetaker_entry(c.text);
    if (c.error.empty()) {
      // A failed assertion ends the whole test, not just this row, because the next line reads the
      // value and there would be none.
      ASSERT_TRUE(read) << c.name << ": " << read.error_text();
      EXPECT_EQ(read->covers_appointment(), c.covers) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error_text(), c.error) << c.name;
    }
  }
}

TEST(NotetakerMeetingRecord, defaults_and_captures_land_in_place) {
  auto empty = read_notetaker_entry("{}");
  ASSERT_TRUE(empty) << empty.error_text();
  // With no keys at all the entry still reads: no id, not recording, unknown capture, no status.
  EXPECT_EQ(*empty, (NotetakerMeeting{std::nullopt, false, NotetakerCapture::unknown, std::nullopt}));

  auto short_array = read_notetaker_entry(R"(["a1",true,"bot"])");
  ASSERT_TRUE(short_array) << short_array.error_text();
  EXPECT_EQ(*short_array, (NotetakerMeeting{"a1", true, NotetakerCapture::bot, std::nullopt}));

  // Names match by exact case, so "Bot" and the empty text read as unknown instead of failing. The
  // key of a one-key map follows the same rule: {"Desktop":null} is unknown too.
  const std::vector<std::pair<std::string, NotetakerCapture>> names = {
      {R"("bot")", NotetakerCapture::bot},           {R"("connect")", NotetakerCapture::connect},
      {R"("desktop")", NotetakerCapture::desktop},   {R"("unknown")", NotetakerCapture::unknown},
      {R"("Bot")", NotetakerCapture::unknown},       {R"("")", NotetakerCapture::unknown},
      {R"({"connect":null})", NotetakerCapture::connect}, {R"({"Desktop":null})", NotetakerCapture::unknown},
  };
  for (const auto& [text, expected] : names) {
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed) << text;
    auto capture = read_notetaker_capture(*parsed);
    ASSERT_TRUE(capture) << text << ": " << capture.error_text();
    EXPECT_EQ(capture_name(*capture), capture_name(expected)) << text;
  }
}

}  // namespace
}  // namespace vl::vantiro
