/*
 * Checks how calendar events, people and scopes are decoded from JSON and which error text a bad
 * input yields. Most tests are tables that pair an input with its expected error, where an empty
 * error means that the input must be read. Errors found in text end with a line and column, so the
 * spacing and length of the inputs are part of the expectations. Values that were parsed
 * beforehand give the same messages without a position. The last test goes the other way and
 * writes records out, then reads one back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "unit/vantiro/read_cases.hpp"
#include "vantiro/calendar_event.hpp"

namespace vl::vantiro {
namespace {

// title, start, end and origin: the four required keys.
const char* const kCalendarBase = R"("title":"Standup","start":"2026-03-02T09:00:00+01:00","end":"2026-03-02T09:15:00+01:00")";

// `more` goes in after the origin and must bring its own leading comma. Without it the entry is
// 107 characters long and the added text starts at column 107, from which the expected columns
// below follow.
std::string calendar_entry(const std::string& more) {
  return std::string("{") + kCalendarBase + R"(,"origin":"google")" + more + "}";
}

TEST(VantiroCalendarEventRecord, reads_and_refuses_with_the_readers_texts) {
  const std::string base = kCalendarBase;
  // A missing field is reported at the closing brace: the base has 87 characters, so with both
  // braces that is column 89. A repeated key is reported at the end of its name, 106 plus the 8
  // characters of ,"title" giving 114. Unknown keys may repeat, and null is accepted for the
  // optional fields but not for origin. An array must hold exactly ten values, and an eleventh is
  // refused where it stands, at column 51.
  test::expect_decode_cases<VantiroCalendarEvent>({
      {"required keys only", calendar_entry(""), ""},
      {"null optionals", calendar_entry(R"(,"eventKey":null,"attendees":null,"allDay":null,"meetingLink":null)"), ""},
      {"unknown keys, repeated", calendar_entry(R"(,"location":{"a":1},"colour":"red","colour":"blue")"), ""},
      {"no origin", "{" + base + "}", "missing field `origin` at line 1 column 89"},
      {"title reported first", R"({"origin":"x"})", "missing field `title` at line 1 column 14"},
      {"start reported before end and origin", R"({"title":"t"})", "missing field `start` at line 1 column 13"},
      {"origin null", "{" + base + R"(,"origin":null})",
       "invalid type: null, expected a string at line 1 column 102"},
      {"title twice", calendar_entry(R"(,"title":"Standup")"), "duplicate field `title` at line 1 column 114"},
      {"allDay a string", calendar_entry(R"(,"allDay":"yes")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 121"},
      {"attendee with a number", calendar_entry(R"(,"attendees":[{"email":1}])"),
       "invalid type: integer `1`, expected a string at line 1 column 130"},
      {"attendee null", calendar_entry(R"(,"attendees":[null])"),
       "invalid type: null, expected struct AppointmentAttendee at line 1 column 124"},
      {"array of ten", R"([null,"a1","T","s","e",[],"local",false,true,null])", ""},
      {"array of nine", R"([null,"a1","T","s","e",[],"local",false,true])",
       "invalid length 9, expected struct VantiroCalendarEvent with 10 elements at line 1 column 45"},
      {"array of eleven", R"([null,"a1","T","s","e",[],"local",false,true,null,0])",
       "trailing characters at line 1 column 51"},
      {"a number", "5", "invalid type: integer `5`, expected struct VantiroCalendarEvent at line 1 column 1"},
  });
}

// A single bad entry refuses the whole list, unlike the notetaker's list, where such an entry is
// skipped.
TEST(VantiroCalendarEventRecord, calendar_answers_fail_whole_and_keep_absent_apart) {
  auto list = read_calendar_events(
      "[" + calendar_entry(R"(,"eventKey":"k1","appointmentId":"a1","attendees":[{"fullname":"Ann"}],)"
                           R"("allDay":true,"isCancelled":false,"meetingLink":"https://meet.example/x")") +
      ",\n" + calendar_entry("") + "]");
  ASSERT_TRUE(list) << list.error_text();
  ASSERT_EQ(list->size(), 2U);
  const VantiroCalendarEvent& first = (*list)[0];
  EXPECT_EQ(first.eventKey, std::optional<std::string>("k1"));
  EXPECT_EQ(first.title, "Standup");
  EXPECT_EQ(first.origin, "google");
  // The attendee's full name is the fourth member of the aggregate, so the three before it must be
  // given as absent.
  EXPECT_EQ(first.attendees, (std::vector<AppointmentAttendee>{{std::nullopt, std::nullopt, std::nullopt, "Ann"}}));
  EXPECT_EQ(first.allDay, std::optional<bool>(true));
  EXPECT_EQ(first.isCancelled, std::optional<bool>(false));
  // The second entry leaves the optional keys out, and they must read as absent. The first has
  // isCancelled present as false, which is a different value from absent.
  const VantiroCalendarEvent& second = (*list)[1];
  EXPECT_FALSE(second.eventKey);
  EXPECT_FALSE(second.attendees);
  EXPECT_FALSE(second.allDay);

  const std::string base = kCalendarBase;
  const std::vector<test::ReadCase> cases = {
      {"one entry without origin", "[" + calendar_entry("") + ",\n{" + base + "}]",
       "missing field `origin` at line 2 column 89"},
      {"another value after the list", "[] {}", "trailing characters at line 1 column 4"},
      {"an object for a list", calendar_entry(""), "invalid type: map, expected a sequence at line 1 column 0"},
      {"empty body", "  ", "EOF while parsing a value at line 1 column 2"},
      {"unterminated text", R"([{"title":"x)", "EOF while parsing a string at line 1 column 12"},
  };
  test::expect_read_cases(cases, read_calendar_events);
}

TEST(CalendarScopeRecords, per_person_and_scope_answers_read_their_defaults) {
  // A missing "events" reads as an empty list, but an explicit null is refused. The default
  // replaces an absent key, not a null one.
  test::expect_decode_cases<CalendarV2Response>({
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"one event", R"({"events":[)" + calendar_entry("") + "]}", ""},
      {"events null", R"({"events":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"bad event", R"({"events":[{}]})", "missing field `title` at line 1 column 13"},
      {"a text", R"("x")", "invalid type: string \"x\", expected struct CalendarV2Response at line 1 column 3"},
  });
  // In array form the trailing optional values may be left out, so two elements are enough, but
  // one is not, because the name is required. Five are too many.
  test::expect_decode_cases<CalendarPerson>({
      {"id and name", R"({"id":"u1","name":"Ann"})", ""},
      {"null optionals", R"({"id":"u1","name":"Ann","email":null,"photoUrl":null})", ""},
      {"array of two", R"(["u1","Ann"])", ""},
      {"array of four", R"(["u1","Ann",null,"https://img.example/a.png"])", ""},
      {"array of one", R"(["u1"])", "invalid length 1, expected struct CalendarPerson with 4 elements at line 1 column 6"},
      {"array of five", R"(["u1","Ann",null,null,1])", "trailing characters at line 1 column 23"},
      {"id reported before name", "{}", "missing field `id` at line 1 column 2"},
      {"no name", R"({"id":"u1"})", "missing field `name` at line 1 column 11"},
      {"id a number", R"({"id":5,"name":"Ann"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"name null", R"({"id":"u1","name":null})", "invalid type: null, expected a string at line 1 column 22"},
      {"email twice", R"({"id":"u","name":"n","email":null,"email":null})",
       "duplicate field `email` at line 1 column 41"},
  });
  // The "team" group is passed over without being checked, even with a number among its items. A
  // group may also be written as an array whose first element is the list of items, which is why
  // the nested case fails on a missing name and not on its shape.
  test::expect_decode_cases<ScopesResponse>({
      {"no user", R"({"team":{"items":[1]}})", ""},
      {"user null", R"({"user":null})", ""},
      {"group without items", R"({"user":{}})", ""},
      {"empty array", "[]", ""},
      {"items null", R"({"user":{"items":null}})", "invalid type: null, expected a sequence at line 1 column 21"},
      {"user a list", R"({"user":[[{"id":"u"}]]})", "missing field `name` at line 1 column 20"},
      {"user a text", R"({"user":"u"})", "invalid type: string \"u\", expected struct ScopeGroup at line 1 column 11"},
      {"a sequence of two", R"([null,1])", "trailing characters at line 1 column 7"},
  });

  // A null user means that there is no group, while an empty object gives a group whose list is
  // empty. Callers can tell the two apart.
  auto none = json::decode_text<ScopesResponse>(R"({"user":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->user);
  auto group = json::decode_text<ScopesResponse>(R"({"user":{}})");
  ASSERT_TRUE(group);
  ASSERT_TRUE(group->user);
  EXPECT_TRUE(group->user->items.empty());
  // The "user" key nested inside "meta" must not be mistaken for the group, and people written as
  // objects and as arrays may be mixed in one list.
  auto people = json::decode_text<ScopesResponse>(
      R"({"meta":{"user":1},"user":{"items":[{"id":"u1","name":"Ann","email":"a@example.com"},["u2","Bo"]]}})");
  ASSERT_TRUE(people) << people.error_text();
  ASSERT_TRUE(people->user);
  EXPECT_EQ(people->user->items,
            (std::vector<CalendarPerson>{{"u1", "Ann", "a@example.com", std::nullopt}, {"u2", "Bo", std::nullopt, std::nullopt}}));
}

// The argument is already parsed when it is decoded, so there is no text in which to locate the
// error. In a list the message does not say which entry failed either.
TEST(CalendarScopeRecords, people_from_a_command_argument_carry_no_position) {
  const auto argument = nlohmann::json::parse(R"({"id":"u1","name":7})");
  auto read = json::decode<CalendarPerson>(argument);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error_text(), "invalid type: integer `7`, expected a string");
  auto list = json::decode<std::vector<CalendarPerson>>(nlohmann::json::parse(R"([{"id":"u1","name":"Ann"},{"id":"u2"}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error_text(), "missing field `name`");
}

TEST(CalendarScopeRecords, scopes_are_written_compact_with_every_key) {
  CalendarScopes scopes{"me", {{"u1", "Ann \"A\"", "a@example.com", std::nullopt}, {"u2", "Bö", std::nullopt, "https://img.example/b.png"}}};
  // Absent optional values are written as null rather than left out, and the comparison is on
  // text, so key order matters. Quotes are escaped, while "ö" stays as it is.
  EXPECT_EQ(json::dump_compact(scopes.to_json()),
            R"({"meId":"me","people":[{"id":"u1","name":"Ann \"A\"","email":"a@example.com","photoUrl":null},)"
            R"({"id":"u2","name":"Bö","email":null,"photoUrl":"https://img.example/b.png"}]})");
  EXPECT_EQ(json::dump_compact(CalendarScopes{"me", {}}.to_json()), R"({"meId":"me","people":[]})");

  // What is written reads back as the same people.
  auto back = json::decode_text<CalendarPerson>(json::dump_compact(scopes.people[1].to_json()));
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ(*back, scopes.people[1]);
}

}  // namespace
}  // namespace vl::vantiro
