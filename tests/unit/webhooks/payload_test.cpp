// The meeting-completed payload built from a real database: golden bodies for a full meeting and
// a bare one, the sections each include flag adds, the duration rule, the summary's Markdown and
// sections from the stored result, and the fixed test payload.
#include "webhooks/payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "database/manager.hpp"
#include "database/statement.hpp"
#include "support/json.hpp"
#include "support/test_env.hpp"

namespace vl::webhooks {
namespace {

using nlohmann::json;

// 2026-03-04T05:06:07.250+00:00
rt::VirtualClock fixed_clock() {
  // The wall time is pinned to 1772600767250 ms after the epoch, whose last three digits are the
  // .250 above, while the steady reading is simply taken live.
  return rt::VirtualClock(std::chrono::steady_clock::now(),
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767250)));
}

// Trailing newlines are dropped so that a fixture may end with one although the compact body does
// not. A file that cannot be opened reads as an empty string.
std::string golden(const std::string& name) {
  std::ifstream in(test::source_dir() / "tests/fixtures/webhooks" / name, std::ios::binary);
  // The braces matter: with parentheses this line could be parsed as a function declaration.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Gives each test a new database in its own directory, filled through small SQL helpers and read
// back through body() or tree(). dir_ is declared before manager_, so the manager is destroyed
// first, while the directory object still exists.
class PayloadDb : public ::testing::Test {
 protected:
  PayloadDb() {
    auto made = database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db");
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(made) << made.error_text();
    manager_.emplace(std::move(made).value());
  }
  const database::Pool& pool() const { return manager_->pool(); }

  // A failed ASSERT leaves only this helper: the test goes on, with the failure recorded together
  // with the SQL.
  void exec(const std::string& sql) {
    auto c = pool().acquire();
    ASSERT_TRUE(c) << c.error_text();
    auto done = (*c)->execute_script(sql);
    ASSERT_TRUE(done) << done.error_text() << " in " << sql;
  }
  // id and title are pasted between single quotes, so they must not contain one. The two dates use
  // different forms, one with a space and no zone, the other with T, a fraction and an offset.
  void meeting(const std::string& id, const std::string& title) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + id + "', '" + title +
         "', '2026-03-01 09:00:00', '2026-03-01T10:30:15.5+00:00')");
  }
  // id, meeting_id and text are quoted here, but start, end, duration and speaker go in as raw
  // SQL. Callers therefore pass NULL or 1.5 as they stand and bring their own quotes for a
  // speaker, as in 'You'.
  void segment(const std::string& meeting_id, const std::string& id, const std::string& text, const std::string& start,
               const std::string& end, const std::string& duration, const std::string& speaker) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
         "speaker) VALUES ('" + id + "', '" + meeting_id + "', '" + text + "', '00:00', " + start + ", " + end + ", " +
         duration + ", " + speaker + ")");
  }
  // result_sql is a complete SQL expression, so a JSON result must arrive with its single quotes
  // around it.
  void summary(const std::string& meeting_id, const std::string& status, const std::string& result_sql) {
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('" + meeting_id +
         "', '" + status + "', '2026-03-01 10:00:00', '2026-03-01 10:00:00', " + result_sql + ")");
  }
  // Builds with a new fixed clock on each call, so equal rows and flags can be compared as exact
  // text. A failed build is recorded and gives an empty string.
  std::string body(const std::string& id, const WebhookIncludes& includes,
                   const std::optional<VantiroContext>& context = std::nullopt) {
    auto clock = fixed_clock();
    auto p = build_meeting_completed_payload(pool(), id, includes, context, clock);
    EXPECT_TRUE(p) << p.error_text();
    return p ? vl::json::dump_compact(*p) : "";
  }
  // After a failed build the empty string makes json::parse throw, which ends the test there.
  json tree(const std::string& id, const WebhookIncludes& includes) { return json::parse(body(id, includes)); }

  test::TempDir dir_;
  std::optional<database::DatabaseManager> manager_;
};

// Only segments has to be switched on; the other flags keep their defaults. The transcript text is
// among those, as the "lines" meeting below relies on both forms being present.
WebhookIncludes everything() {
  WebhookIncludes i;
  i.segments = true;
  return i;
}

TEST_F(PayloadDb, full_meeting_matches_the_golden_body) {
  meeting("m-full", "Quarterly planning");
  segment("m-full", "s2", "Let us start.", "0.0", "6.0", "6.0", "'You'");
  segment("m-full", "s3", "Agreed, ship \"v2\" on Friday.", "6.0", "9.25", "3.25", "'Remote'");
  // s1 has the lowest id but is inserted last and has no start time. SQLite sorts NULL before
  // numbers in ascending order, so sorting by id or start and keeping insertion order would give
  // different bodies.
  segment("m-full", "s1", "(no start time)", "NULL", "NULL", "NULL", "NULL");
  // The doubled backslashes leave \n as two characters in the SQL text, which has no backslash
  // escapes of its own. The stored JSON thus holds a valid newline escape rather than a bare line
  // break.
  summary("m-full", "completed",
          "'{\"markdown\":\"## Decisions\\n\\n- Ship v2 on Friday\",\"decisions\":{\"title\":\"Decisions\",\"blocks\":"
          "[{\"content\":\"Ship v2 on Friday\"}]}}'");
  exec("INSERT INTO action_items (id, meeting_id, text, owner, due_date, status, source, created_at, updated_at) VALUES "
       "('a1', 'm-full', 'Write release notes', 'Ada', '2026-03-06', 'open', 'ai', '2026-03-01 10:01:00', "
       "'2026-03-01 10:01:00'), ('a2', 'm-full', 'Book the room', NULL, NULL, 'done', 'manual', '2026-03-01 10:02:00', "
       "'2026-03-01 10:02:00')");
  // The values are positional: appointment id, attendee names, host email, host name. The last two
  // are both texts, so swapping those fields in the struct would still compile and only the golden
  // body would show it.
  VantiroContext context{"appt-7", {"Ada Lovelace", "Grace Hopper"}, "ada@example.org", "Ada Lovelace"};
  EXPECT_EQ(body("m-full", everything(), context), golden("meeting_full.json"));
}

// With the same flags as the full meeting but no segments, summary, action items or context, the
// golden body fixes how sections without data are written.
TEST_F(PayloadDb, bare_meeting_matches_the_golden_body) {
  meeting("m-bare", "Standup");
  EXPECT_EQ(body("m-bare", everything()), golden("meeting_bare.json"));
}

TEST_F(PayloadDb, each_flag_adds_its_section_only) {
  meeting("m", "T");
  segment("m", "s1", "hello", "0.0", "1.5", "1.5", "'You'");
  WebhookIncludes none{false, false, false, false, false};
  json root = tree("m", none);
  std::vector<std::string> keys;
  for (const auto& [k, v] : root.items()) keys.push_back(k);
  // The JSON object iterates in sorted key order, so this list is sorted too and is not the order
  // of writing. The four keys stay even with all five flags off.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "meeting", "sentAt", "version"}));
  // The count sits in the meeting section and is filled although no transcript was asked for.
  EXPECT_EQ(root["meeting"]["segmentCount"], 1);

  WebhookIncludes segments_only = none;
  segments_only.segments = true;
  EXPECT_FALSE(tree("m", segments_only)["transcript"].contains("text"));
  EXPECT_TRUE(tree("m", segments_only)["transcript"].contains("segments"));
  WebhookIncludes text_only = none;
  text_only.transcript = true;
  // Comparing the whole object also proves that the text flag brings no segments along.
  EXPECT_EQ(tree("m", text_only)["transcript"], json({{"text", "You: hello"}}));
}

TEST_F(PayloadDb, duration_is_the_latest_end_or_start_and_transcript_lines_skip_blank_ones) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> start_end;
    std::string expected;
  };
  // Starts and ends compete for the maximum, whatever the row order: ends 10.0 and 7.5 with a
  // start of 12.0 give 12.0. No rows, or rows without times, give 0.0.
  const std::vector<Case> cases = {
      {{}, "0.0"},
      {{{"0.0", "NULL"}, {"4.5", "NULL"}, {"2.0", "NULL"}}, "4.5"},
      {{{"NULL", "10.0"}, {"NULL", "7.5"}, {"12.0", "NULL"}}, "12.0"},
      {{{"NULL", "NULL"}}, "0.0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A meeting per case keeps the rows apart, and the segment ids built from it, such as d1-0 and
    // d2-0, stay distinct in the shared table.
    const std::string id = "d" + std::to_string(n++);
    meeting(id, "T");
    int k = 0;
    for (const auto& [s, e] : c.start_end)
      segment(id, id + "-" + std::to_string(k++), "x", s, e, "NULL", "NULL");
    // The check runs on the text because parsed JSON treats 0 and 0.0 as equal. The comma after
    // the number ensures that 12.0 does not also match 12.05.
    const std::string text = body(id, WebhookIncludes{false, false, false, false, false});
    EXPECT_NE(text.find("\"durationSeconds\":" + c.expected + ","), std::string::npos) << text;
  }

  meeting("lines", "T");
  segment("lines", "l1", "only spaces speaker", "1.0", "NULL", "NULL", "'  '");
  segment("lines", "l2", "", "2.0", "NULL", "NULL", "'Ada'");
  segment("lines", "l3", "   ", "3.0", "NULL", "NULL", "NULL");
  json t = tree("lines", everything())["transcript"];
  // A blank speaker adds no prefix, an empty text with a speaker still gives a line, and blank
  // text without a speaker gives none. The segments list below keeps all three rows and the
  // speaker's raw spaces.
  EXPECT_EQ(t["text"], "only spaces speaker\nAda: ");
  EXPECT_EQ(t["segments"].size(), 3u);
  EXPECT_EQ(t["segments"][0]["speaker"], "  ");
}

TEST(PayloadSummary, markdown_and_sections_come_from_the_stored_result) {
  // Entries rendered in key order; a block without "content" gives no line.
  const std::string result =
      R"({"markdown":"   ","b":{"title":"Risks","blocks":[{"content":"Late"},{"kind":"x"}]},"a":{"title":"Goals","blocks":[]},)"
      R"("MeetingName":{"title":"skip","blocks":[]},"c":{"title":3,"blocks":[]}})";
  json s = summary_section("completed", result);
  // The stored markdown is only spaces, so the text is rebuilt from the sections. Goals has no
  // blocks and ends after its own blank line; the separator then adds another, hence four
  // newlines. MeetingName is skipped despite its valid shape, and c because its title is a number.
  EXPECT_EQ(s["markdown"], "## Goals\n\n\n\n## Risks\n\n- Late");
  EXPECT_EQ(s["sections"], json::parse(R"([{"blocks":[],"title":"Goals"},{"blocks":["Late"],"title":"Risks"}])"));
  EXPECT_EQ(s["raw"], json::parse(result));

  json only_markdown = summary_section("completed", R"({"markdown":"# Hi"})");
  EXPECT_EQ(only_markdown["markdown"], "# Hi");
  EXPECT_EQ(only_markdown["sections"], json::array());

  // Unreadable JSON is not an error: raw becomes null and the status passes through. Valid JSON
  // that is no object, as in the next case, is kept in raw but yields no sections.
  json broken = summary_section("failed", std::string("{not json"));
  EXPECT_EQ(broken, json::parse(R"({"markdown":"","raw":null,"sections":[],"status":"failed"})"));
  json text = summary_section("PENDING", std::string(R"("just text")"));
  EXPECT_EQ(text, json::parse(R"({"markdown":"","raw":"just text","sections":[],"status":"PENDING"})"));
}

TEST_F(PayloadDb, missing_meeting_and_empty_id_fail_with_their_texts) {
  auto clock = fixed_clock();
  auto missing = build_meeting_completed_payload(pool(), "nope", {}, std::nullopt, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "Meeting nope not found");
  // An id of spaces counts as empty and fails with a different text from an id that is merely
  // unknown.
  auto blank = build_meeting_completed_payload(pool(), "  ", {}, std::nullopt, clock);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error_text().starts_with("Failed to load meeting: ")) << blank.error_text();
  EXPECT_NE(blank.error_text().find("meeting_id cannot be empty"), std::string::npos);

  meeting("ctx", "T");
  VantiroContext host_only;
  host_only.hostName = "Ada";
  // The section has the same four keys with a partial context and with none: absent texts are null
  // and absent names are an empty list.
  EXPECT_EQ(json::parse(body("ctx", {}, host_only))["vantiro"],
            json::parse(R"({"appointmentId":null,"attendeeNames":[],"hostEmail":null,"hostName":"Ada"})"));
  EXPECT_EQ(json::parse(body("ctx", {}))["vantiro"],
            json::parse(R"({"appointmentId":null,"attendeeNames":[],"hostEmail":null,"hostName":null})"));
}

TEST(VantiroContextJson, texts_may_be_null_but_attendee_names_may_not) {
  // An absent key and an explicit null both leave a text unset. For attendeeNames only absence is
  // accepted, since a null there fails the decode.
  auto ok_context = vl::json::decode<VantiroContext>(json{{"hostName", "Ada"}, {"appointmentId", nullptr}});
  ASSERT_TRUE(ok_context) << ok_context.error_text();
  EXPECT_FALSE(ok_context->appointmentId);
  EXPECT_TRUE(ok_context->attendeeNames.empty());
  EXPECT_FALSE(vl::json::decode<VantiroContext>(json{{"attendeeNames", nullptr}}));
  EXPECT_FALSE(vl::json::decode<VantiroContext>(json{{"appointmentId", 5}}));
  auto not_object = vl::json::decode<VantiroContext>(json(5));
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error_text().find("struct VantiroContext"), std::string::npos);
}

TEST(TestPayload, matches_the_golden_body_on_every_call) {
  auto clock = fixed_clock();
  const std::string first = vl::json::dump_compact(build_test_webhook_payload(clock));
  EXPECT_EQ(first, golden("test_payload.json"));
  clock.advance(std::chrono::seconds(1));
  std::string later = vl::json::dump_compact(build_test_webhook_payload(clock));
  EXPECT_NE(later, first);
  // Both time strings are 12 characters long. The replacement does not contain the searched text,
  // so the loop ends, and equality afterwards proves that the timestamps are the only difference
  // between the calls.
  for (std::size_t at; (at = later.find("05:06:08.250")) != std::string::npos;) later.replace(at, 12, "05:06:07.250");
  EXPECT_EQ(later, first);
}

}  // namespace
}  // namespace vl::webhooks
