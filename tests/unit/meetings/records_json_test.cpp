/*
 * Pins the exact JSON text of the meeting records. Transcript segments go through both directions,
 * from text to record and back, so accepted forms and the errors for refused ones are compared as
 * strings. The other records are only written, which fixes the order of their keys and whether an
 * absent value becomes null or is left out. The meeting list is produced in two ways that have to
 * agree to the byte.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "meetings/meetings_records.hpp"
#include "support/json.hpp"

namespace vl::api {
namespace {

// The segment read from `text` and written back, or "error: <text>".
std::string round_trip(const std::string& text) {
  // The prefix tells a typo in a test case from a refusal by the segment reader, which gives
  // "error: " instead.
  auto parsed = json::parse_strict(text);
  if (!parsed) return "bad test input: " + parsed.error_text();
  auto segment = read_transcript_segment(*parsed);
  if (!segment) return "error: " + segment.error_text();
  return json::dump_compact(database::to_json(*segment));
}

TEST(TranscriptSegmentForm, reads_and_writes_back_as_stored) {
  // The backslashes are part of the raw string, so once it is set between quotes the timings form
  // one JSON string. The field holds text that looks like a list, not a list.
  const std::string timings = R"([{\"w\":\"hi\",\"s\":0.5,\"e\":0.9}])";
  // The written keys follow one fixed order whatever the order read, a whole number such as 3
  // comes back as 3.0, a null is left out and the unknown key `confidence` is dropped. The last
  // case is the array form, read by position: 1 in fourth place is the start time and "Remote" in
  // seventh the speaker.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","text":"t","timestamp":"00:01"})", R"({"id":"a","text":"t","timestamp":"00:01"})"},
      {R"({"timestamp":"x","text":"t","id":"a","audio_start_time":3,"speaker":null,"confidence":0.9})",
       R"({"id":"a","text":"t","timestamp":"x","audio_start_time":3.0})"},
      {R"({"id":"a","text":"t","timestamp":"x","audio_end_time":-2,"duration":1.25,"speaker":"You","word_timings":")" +
           timings + R"("})",
       R"({"id":"a","text":"t","timestamp":"x","audio_end_time":-2.0,"duration":1.25,"speaker":"You","word_timings":")" +
           timings + R"("})"},
      {R"(["a","t","x",1,null,null,"Remote",null])", R"({"id":"a","text":"t","timestamp":"x","audio_start_time":1.0,"speaker":"Remote"})"},
  };
  for (const auto& [input, written] : cases) EXPECT_EQ(round_trip(input), written) << input;
}

TEST(TranscriptSegmentForm, refuses_values_that_break_the_form) {
  // When several fields are missing the first in the record's order is named, so an object with
  // only a timestamp complains about `id`. The array form needs exactly eight elements, nulls
  // included: seven and nine are both refused, with different texts.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","timestamp":"x"})", "missing field `text`"},
      {R"({"timestamp":"x"})", "missing field `id`"},
      {R"({"id":"a","text":"t"})", "missing field `timestamp`"},
      {R"({"id":"a","text":"t","timestamp":"x","word_timings":[{"w":"hi","s":0,"e":1}]})", "expected a string"},
      {R"({"id":5,"text":"t","timestamp":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","text":"t","timestamp":"x","duration":"1"})", "invalid type: string"},
      {R"(["a","t","x",null,null,null,null])", "expected struct TranscriptSegment with 8 elements"},
      {R"(["a","t","x",null,null,null,null,null,null])", "expected fewer elements in array"},
      {R"("a")", "expected struct TranscriptSegment"},
      {R"(null)", "expected struct TranscriptSegment"},
  };
  for (const auto& [input, expected] : cases) {
    std::string got = round_trip(input);
    // The prefix is checked apart from the reason, because the reason is only a part of the whole
    // error text.
    EXPECT_NE(got.find("error: "), std::string::npos) << input << " gave " << got;
    EXPECT_NE(got.find(expected), std::string::npos) << input << " gave " << got;
  }
}

TEST(TranscriptSegmentForm, refuses_a_repeated_key_read_from_text) {
  // An nlohmann object holds one value per key, so the clash between "t" and "u" cannot be seen in
  // the value alone. That is why this test keeps the parsed document instead of calling
  // round_trip.
  auto doc = json::Document::parse(R"({"id":"a","text":"t","text":"u","timestamp":"x"})");
  ASSERT_TRUE(doc.ok());
  json::detail::ActiveScope scope(*doc);  // repeated keys are only known from the text
  auto segment = read_transcript_segment(doc->root());
  ASSERT_FALSE(segment.ok());
  EXPECT_NE(segment.error_text().find("duplicate field `text`"), std::string::npos) << segment.error_text();
}

TEST(TranscriptSegmentForm, list_stops_at_the_first_bad_value_and_returns_nothing) {
  auto values = json::parse_strict(
      R"([{"id":"1","text":"a","timestamp":"x"},{"id":"2","text":"b"},{"id":"3","text":"c","timestamp":"z"}])");
  ASSERT_TRUE(values.ok());
  // The middle item lacks its timestamp while both neighbours are complete, so a reader that
  // skipped bad items would return two segments here.
  std::vector<nlohmann::json> list(values->begin(), values->end());
  auto segments = read_transcript_segments(list);
  ASSERT_FALSE(segments.ok());
  EXPECT_EQ(segments.error_text(), "missing field `timestamp`");
  // Without the bad item the same list is read, which shows that it alone caused the refusal. The
  // ids left are 1 and 3, in that order.
  list.erase(list.begin() + 1);
  auto read = read_transcript_segments(list);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].id, "3");
}

TEST(MeetingRecordForms, absent_values_are_left_out_or_null_as_each_record_says) {
  // A missing folder path is left out of the metadata altogether, while an empty list of
  // participants is still written as [].
  MeetingMetadata metadata{"m", "T", "2025-03-14T09:26:53+00:00", "2025-03-14T09:26:53.589+00:00", std::nullopt, {}};
  EXPECT_EQ(json::dump_compact(to_json(metadata)),
            R"({"id":"m","title":"T","created_at":"2025-03-14T09:26:53+00:00",)"
            R"("updated_at":"2025-03-14T09:26:53.589+00:00","participants":[]})");
  metadata.folder_path = "/r/m";
  metadata.participants = {"Ann"};
  EXPECT_NE(json::dump_compact(to_json(metadata)).find(R"("folder_path":"/r/m","participants":["Ann"]})"),
            std::string::npos);

  MeetingDetails details{"m", "T", "c", "u", {}, {}};
  EXPECT_EQ(json::dump_compact(to_json(details)),
            R"({"id":"m","title":"T","created_at":"c","updated_at":"u","participants":[],"transcripts":[]})");

  // A time without an offset is taken as UTC. Its seven digits of fraction are written as nine, so
  // .1234567 becomes .123456700.
  auto created = database::DateTimeUtc::parse("2025-03-01 09:30:00.1234567");
  ASSERT_TRUE(created.ok());
  // The sixteen values are matched to members by position, so a member added or moved in the
  // record shifts them. Thirteen show up as keys in the text; the rest only serve to work out the
  // first line.
  MeetingListItem item{"m", "T", *created, std::nullopt, 0, false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump_compact(to_json(item)),
            R"({"id":"m","title":"T","created_at":"2025-03-01T09:30:00.123456700+00:00","duration_seconds":null,)"
            R"("speaker_count":0,"has_summary":false,"calendar_event_key":null,"meeting_link":null,"has_transcript":false,)"
            R"("first_line":null,"first_line_from":null,"started_at":null,"audio_seconds":null})");

  EXPECT_EQ(json::dump_compact(to_json(TranscriptSearchHit{"m", "T", "ctx", "00:01"})),
            R"({"id":"m","title":"T","matchContext":"ctx","timestamp":"00:01"})");
  EXPECT_EQ(json::dump_compact(to_json(MeetingNotesRow{"m", std::nullopt, std::nullopt, "c", "u"})),
            R"({"meeting_id":"m","notes_markdown":null,"notes_json":null,"created_at":"c","updated_at":"u"})");
  EXPECT_EQ(json::dump_compact(to_json(TranscriptPage{{}, 5, true})),
            R"({"transcripts":[],"total_count":5,"has_more":true})");
}

// The list written straight as text is the very text of its items written value by value.
TEST(MeetingListForm, written_list_is_the_text_of_its_items) {
  // Dereferences the result unchecked, so it may only be given times that parse.
  auto at = [](const char* text) { return *database::DateTimeUtc::parse(text); };
  auto item = [&](std::string id, std::string title) {
    MeetingListItem out;
    out.id = std::move(id);
    out.title = std::move(title);
    out.created_at = at("2025-03-01T09:30:00.5+02:00");
    return out;
  };
  std::vector<MeetingListItem> items;
  items.push_back(item("plain", "Standup"));
  // A quote, a backslash, a tab, a control byte, a two-byte character and a byte that is not valid
  // UTF-8: each is a place where a hand-written string writer could differ from the library's.
  auto odd = item("odd \"id\"", "Tab\there, quote \" and \\ back, \x01 control, caf\xc3\xa9, bad \xff byte");
  odd.duration_seconds = 9.25;
  odd.speaker_count = 3;
  odd.has_summary = true;
  odd.calendar_event_key = "evt\n1";
  odd.meeting_link = "https://m/x?a=1&b=\u00e9";
  odd.has_transcript = false;
  odd.summary_markdown = "# T\n\n**Bold** first line.";
  items.push_back(odd);
  auto endless = item("inf", "Endless");
  // JSON has no number for infinity, so both ways have to settle on the same substitute.
  endless.duration_seconds = std::numeric_limits<double>::infinity();
  endless.first_transcript = "  Said   first ";
  items.push_back(endless);
  auto kept = item("kept", "Kept");
  // Beyond the range of a 64-bit integer, so the value can only be written properly as a
  // floating-point number.
  kept.duration_seconds = 1e20;
  // A kept line wins over the summary set below, which would otherwise offer a different first
  // line.
  kept.line_kept = true;
  kept.first_line = "A kept line";
  kept.first_line_from = "summary";
  kept.summary_markdown = "Ignored once a line is kept";
  kept.started_at = "2025-03-01T07:28:30+00:00";
  kept.audio_seconds = 90.5;
  items.push_back(kept);
  // Times of every width of fraction, the ends of four-digit years and either side of the epoch.
  for (const char* when : {"2025-03-01T09:30:00+00:00", "2025-03-01T09:30:00.000123+00:00",
                           "2025-03-01T09:30:00.123456789+00:00", "2025-03-01T09:30:00.1+00:00", "0001-01-01T00:00:00+00:00",
                           "9999-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.5+00:00", "1970-01-01 00:00:00",
                           "2024-02-29T23:30:00-01:00"}) {
    auto timed = item(when, "At a time");
    timed.created_at = at(when);
    items.push_back(timed);
  }

  // No item, one item and the full list cover the empty brackets, a list without a comma and the
  // separators between items.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, items.size()}) {
    const std::vector<MeetingListItem> some(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    // The ordered kind keeps keys as they were inserted; plain nlohmann::json would sort them and
    // the texts would differ.
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& i : some) values.push_back(to_json(i));
    EXPECT_EQ(json::dump_compact(list_json(some)), json::dump_compact(values)) << n;
  }
  // The loop above only shows that the two ways agree, so a mistake shared by both would pass.
  // This compares with a fixed text.
  EXPECT_NE(json::dump_compact(list_json(items)).find(R"("first_line":"A kept line","first_line_from":"summary")"),
            std::string::npos);
}

}  // namespace
}  // namespace vl::api
