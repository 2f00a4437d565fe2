/*
 * Checks how JSON text becomes a single appointment, a list of appointments or a page holding two
 * lists, and which error text each malformed input gives. Tables pair an input with its expected
 * error, an empty text meaning that the input is accepted, and a shared helper runs them against
 * the reader under test. Separate checks compare the values that were read, above all that an
 * absent field stays different from an empty one. The errors include line and column, so any
 * change to an input string in a table can shift the expected position.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "unit/vantiro/read_cases.hpp"
#include "vantiro/appointment.hpp"

namespace vl::vantiro {
namespace {

// Columns count from 1 and point at the last character read. In {"id":42} the number ends at
// character 8, so the error says column 8. A missing field is reported at the closing brace, a
// duplicate at the end of the second key. An object or array of the wrong type is reported before
// its bracket is read: in {"id":"a","hosts":{}} the brace is character 19 and the error says 18.
TEST(VantiroAppointmentRecord, reads_and_refuses_with_the_readers_texts) {
  // A record may also be an array with its fields in order, but then no field may be left out: one
  // element fails as a wrong length, ten are accepted. With eleven, the tenth field completes the
  // record and the extra element counts as trailing characters. Durations must be written as
  // integers from 0 to 4294967295, so 9e1 is refused although it equals 90.
  test::expect_read_cases({
      {"id only", R"({"id":"a1"})", ""},
      {"key written with an escape", R"({"\u0069d":"a1"})", ""},
      {"unknown keys of any shape", R"({"id":"a","location":{"x":[1,{"y":null}]},"ID":5,"colour":"red"})", ""},
      {"null optionals", R"({"id":"a","start":null,"isCancelled":null,"attendees":null,"meetingInfo":null})", ""},
      {"empty attendee list", R"({"id":"a","attendees":[]})", ""},
      {"largest duration", R"({"id":"a","meetingInfo":{"duration":4294967295}})", ""},
      {"no id", R"({"title":"t"})", "missing field `id` at line 1 column 13"},
      {"id a number", R"({"id":42})", "invalid type: integer `42`, expected a string at line 1 column 8"},
      {"id null", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"id twice with equal values", R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"id twice, once escaped", R"({"id":"a","\u0069d":"b"})", "duplicate field `id` at line 1 column 19"},
      {"cancelled as a number", R"({"id":"a","isCancelled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {"cancelled as text", R"({"id":"a","isCancelled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {"null attendee", R"({"id":"a","attendees":[null]})",
       "invalid type: null, expected struct AppointmentAttendee at line 1 column 27"},
      {"null host id", R"({"id":"a","hostIds":[null]})",
       "invalid type: null, expected a string at line 1 column 25"},
      {"host id a number", R"({"id":"a","hostIds":["h",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 26"},
      {"hosts an object", R"({"id":"a","hosts":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {"host name a number", R"({"id":"a","hosts":[{"givenName":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 33"},
      {"negative duration", R"({"id":"a","meetingInfo":{"duration":-5}})",
       "invalid value: integer `-5`, expected u32 at line 1 column 38"},
      {"duration above u32", R"({"id":"a","meetingInfo":{"duration":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {"fractional duration", R"({"id":"a","meetingInfo":{"duration":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {"exponent duration", R"({"id":"a","meetingType":{"duration":9e1}})",
       "invalid type: floating point `90.0`, expected u32 at line 1 column 39"},
      {"quoted duration", R"({"id":"a","meetingInfo":{"duration":"90"}})",
       "invalid type: string \"90\", expected u32 at line 1 column 40"},
      {"meeting type a text", R"({"id":"a","meetingType":"x"})",
       "invalid type: string \"x\", expected struct AppointmentMeetingType at line 1 column 27"},
      {"meeting info short array", R"({"id":"a","meetingInfo":[]})",
       "invalid length 0, expected struct AppointmentMeetingInfo with 4 elements at line 1 column 26"},
      {"attendee short array", R"({"id":"a","attendees":[["e"]]})",
       "invalid length 1, expected struct AppointmentAttendee with 4 elements at line 1 column 28"},
      {"host short array", R"({"id":"a","hosts":[["e","g"]]})",
       "invalid length 2, expected struct AppointmentHost with 3 elements at line 1 column 28"},
      {"array of the id only", R"(["a1"])",
       "invalid length 1, expected struct VantiroAppointment with 10 elements at line 1 column 6"},
      {"array of ten", R"(["a1",null,null,"",false,["n",null,null,null],[null,"T",30],[[null,"f",null,null]],[],["h"]])",
       ""},
      {"array of eleven", R"(["a",null,null,null,null,null,null,null,null,null,1])",
       "trailing characters at line 1 column 51"},
      {"not a record", R"("a1")", "invalid type: string \"a1\", expected struct VantiroAppointment at line 1 column 4"},
      {"followed by a letter", R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
  }, read_appointment);
}

TEST(VantiroAppointmentRecord, fields_land_in_place_and_absent_stays_distinct_from_empty) {
  auto bare = read_appointment(R"({"id":"a1"})");
  ASSERT_TRUE(bare) << bare.error_text();
  VantiroAppointment only_id;
  only_id.id = "a1";
  // Comparing whole records checks every field at once: with only an id given, the rest must equal
  // a default-constructed record.
  EXPECT_EQ(*bare, only_id);

  // The text has a space before and after the object, and its first attendee carries both
  // firstname and firstName, to show which of them is used.
  auto full = read_appointment(
      R"( {"id":"a2","start":"2026-03-02T09:00:00+01:00","end":"2026-03-02T09:30:00+01:00","title":"",)"
      R"("isCancelled":false,"meetingInfo":{"name":"Intro","description":"d","duration":30,"channel":"zoom"},)"
      R"("meetingType":{"id":"mt","title":"Call","duration":45},)"
      R"("attendees":[{"email":"ann@example.com","firstname":"Ann","firstName":"X","lastname":"Lee",)"
      R"("fullname":"Ann Lee"},{}],"hosts":[{"email":"h@example.com","givenName":"Hal","familyName":"Ito"}],)"
      R"("hostIds":["h1"]} )");
  ASSERT_TRUE(full) << full.error_text();
  // An empty title is present with an empty value, which is not the same as no title.
  EXPECT_EQ(full->title, std::optional<std::string>(""));
  // Likewise an explicit false is kept and does not turn into an absent value.
  EXPECT_EQ(full->isCancelled, std::optional<bool>(false));
  EXPECT_EQ(full->start, std::optional<std::string>("2026-03-02T09:00:00+01:00"));
  EXPECT_EQ(full->meetingInfo, (AppointmentMeetingInfo{"Intro", "d", 30U, "zoom"}));
  EXPECT_EQ(full->meetingType, (AppointmentMeetingType{"mt", "Call", 45U}));
  ASSERT_TRUE(full->attendees);
  ASSERT_EQ(full->attendees->size(), 2U);
  // The first name is Ann and not X, so the later firstName key did not overwrite it.
  EXPECT_EQ((*full->attendees)[0], (AppointmentAttendee{"ann@example.com", "Ann", "Lee", "Ann Lee"}));
  // An empty object is a valid attendee with nothing set, whereas a null in the list is refused in
  // the table above.
  EXPECT_EQ((*full->attendees)[1], AppointmentAttendee{});
  EXPECT_EQ(full->hosts, (std::vector<AppointmentHost>{{"h@example.com", "Hal", "Ito"}}));
  EXPECT_EQ(full->hostIds, (std::vector<std::string>{"h1"}));

  // A first name under another letter case is an unknown key.
  auto attendee = json::decode_text<AppointmentAttendee>(R"({"firstName":"Ann"})");
  ASSERT_TRUE(attendee) << attendee.error_text();
  // With only the unknown spelling given, the read succeeds and the field stays absent.
  EXPECT_FALSE(attendee->firstname);
}

TEST(VantiroAppointmentRecord, appointment_lists_fail_whole_on_one_bad_entry) {
  // Spaces, tabs and line ends are accepted around and between the entries, including a carriage
  // return after the list.
  auto two = read_appointments(" [ {\"id\":\"a\"} ,\n\t{\"id\":\"b\",\"title\":\"T\"} ]\r\n");
  ASSERT_TRUE(two) << two.error_text();
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ((*two)[1].id, "b");
  EXPECT_EQ((*two)[1].title, std::optional<std::string>("T"));

  const std::vector<test::ReadCase> cases = {
      {"second entry without id", "[{\"id\":\"a\"},\n {\"title\":\"t\"}]", "missing field `id` at line 2 column 14"},
      {"an object for a list", R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"a letter after the list", R"([{"id":"a"}] x)", "trailing characters at line 1 column 14"},
      {"another value after the list", R"([] [])", "trailing characters at line 1 column 4"},
      {"trailing comma", R"([{"id":"a"},])", "trailing comma at line 1 column 13"},
  };
  test::expect_read_cases(cases, read_appointments);
  // An empty list is a successful read with no entries, not an error.
  auto empty = read_appointments(" [] ");
  ASSERT_TRUE(empty) << empty.error_text();
  EXPECT_TRUE(empty->empty());
}

TEST(VantiroAppointmentRecord, pages_read_both_lists_separately) {
  auto bare = read_appointment_page("{}");
  ASSERT_TRUE(bare) << bare.error_text();
  // Every field of a page is optional, so an empty object equals a default page. A single
  // appointment, by contrast, needs its id.
  EXPECT_EQ(*bare, PaginatedAppointments{});

  auto both = read_appointment_page(R"({"data":[],"appointments":[{"id":"a"}],"total":1,"page":1,"pageSize":20})");
  ASSERT_TRUE(both) << both.error_text();
  ASSERT_TRUE(both->data);
  // The empty data list is kept as present beside a filled appointments list. The reader neither
  // merges the two nor picks one, which leaves that choice to its caller.
  EXPECT_TRUE(both->data->empty());
  ASSERT_TRUE(both->appointments);
  EXPECT_EQ(both->appointments->size(), 1U);
  EXPECT_EQ(both->pageSize, std::optional<std::uint32_t>(20U));

  // One bad appointment in either list fails the whole page, and its error keeps the position
  // within the page text. For the number used as an id in data, that is column 27. A null list or
  // count is accepted, but a page written as an array needs all five elements.
  const std::vector<test::ReadCase> cases = {
      {"null lists and counts", R"({"data":null,"appointments":null,"total":null})", ""},
      {"array of five", R"([[{"id":"a"}],null,3,1,null])", ""},
      {"one bad appointment in data", R"({"data":[{"id":"a"},{"id":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
      {"one bad appointment under appointments", R"({"data":[],"appointments":[{}]})",
       "missing field `id` at line 1 column 29"},
      {"negative total", R"({"total":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"data twice", R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 17"},
      {"data an object", R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {"array of four", R"([[],[],1,2])",
       "invalid length 4, expected struct PaginatedAppointments with 5 elements at line 1 column 11"},
      {"a number for a page", "7", "invalid type: integer `7`, expected struct PaginatedAppointments at line 1 column 1"},
  };
  test::expect_read_cases(cases, read_appointment_page);
}

}  // namespace
}  // namespace vl::vantiro
