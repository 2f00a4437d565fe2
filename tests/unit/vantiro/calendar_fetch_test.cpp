// Today's meetings, ranges and other people's calendars read from the service's fake: the order in
// which the views replace one another, the notetaker coverage, the request each view sends, and
// what the log keeps of answers that name attendees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/calendar_fetch.hpp"
#include "vantiro/local_time.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;
using namespace std::chrono;

// The attendee's name and address serve as personal text that the tests later search for in the
// log. The tests read this entry alone, inside "data" and inside a bare array.
const std::string kStandup =
    R"({"id":"a-1","start":"2025-03-14T09:00:00+00:00","end":"2025-03-14T09:15:00+00:00","title":"Standup",)"
    R"("attendees":[{"email":"grace@example.org","fullname":"Grace Hopper"}]})";
// It has no "title" and no "start", so its title comes from meetingType and its start reads as
// empty text. The entry is still kept, even though it is cancelled.
const std::string kIntro = R"({"id":"a-2","meetingType":{"title":"Intro call"},"isCancelled":true})";

// Keeps the order of the list, so comparing against a vector checks which appointments were
// returned and also their sequence.
std::vector<std::string> fetched_ids(const std::vector<VantiroAppointment>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// gtest builds a new fixture for each test, so events and coverage stored in state_ by one test do
// not reach the next. The base is constructed before state_, which is what lets the initialiser
// call account_client().
class TodaysMeetings : public ServiceFakeTest {
 protected:
  SchedulerState state_{account_client()};
};

// The current instant is passed in, so the cases do not depend on the clock. `back` and `ahead`
// count whole local days from the local day of `now`, and the two bounds can carry different
// offsets.
TEST(LocalDays, bounds_are_local_midnight_and_the_last_second_with_the_offset) {
  struct Case {
    const char* zone;
    sys_seconds now;
    int back;
    int ahead;
    const char* start;
    const char* end;
  };
  // Examples: 30 days back from 14 March 2025 crosses a 28-day February and gives 12 February, and
  // 7 ahead gives 21 March. In New York, 03:00 UTC on 1 July is still 23:00 on 30 June, so one day
  // back starts on 29 June and the range ends on 30 June. In Kolkata, 20:00 UTC is 01:30 on the
  // following day.
  const std::vector<Case> cases = {
      {"UTC", sys_days{2025y / March / 14} + 12h, 0, 0, "2025-03-14T00:00:00+00:00", "2025-03-14T23:59:59+00:00"},
      {"UTC", sys_days{2025y / March / 14} + 12h, 30, 7, "2025-02-12T00:00:00+00:00", "2025-03-21T23:59:59+00:00"},
      // The end day is after the change to summer time.
      {"Europe/Berlin", sys_days{2025y / March / 29} + 12h, 0, 1, "2025-03-29T00:00:00+01:00",
       "2025-03-30T23:59:59+02:00"},
      // Already the next day locally.
      {"Asia/Kolkata", sys_days{2025y / March / 14} + 20h, 0, 0, "2025-03-15T00:00:00+05:30",
       "2025-03-15T23:59:59+05:30"},
      {"America/New_York", sys_days{2025y / July / 1} + 3h, 1, 0, "2025-06-29T00:00:00-04:00",
       "2025-06-30T23:59:59-04:00"},
      // Summer time begins at midnight: that midnight never happens.
      {"America/Santiago", sys_days{2024y / September / 8} + 16h, 0, 0, "", "2024-09-08T23:59:59-03:00"},
      // It ends at midnight: the hour before it happens twice.
      {"America/Santiago", sys_days{2024y / April / 6} + 16h, 0, 0, "2024-04-06T00:00:00-03:00", ""},
  };
  for (const auto& c : cases) {
    // local_day_range has no zone parameter and takes the zone from the environment, so TZ must be
    // set before the call. In the Santiago rows one bound falls into the skipped or repeated hour,
    // while the other still gets its text and offset.
    test::ScopedEnv tz("TZ", c.zone);
    const auto [start, end] = local_day_range(c.back, c.ahead, c.now);
    EXPECT_EQ(start, c.start) << c.zone;
    EXPECT_EQ(end, c.end) << c.zone;
  }
}

// TZ may hold a plain zone name or a path into the zone database, and both must come out as the
// bare name, because that name is later sent to the service as a query value.
TEST(LocalDays, the_time_zone_is_the_systems_name_or_utc) {
  {
    test::ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(detect_timezone(), "Europe/Berlin");
  }
  {
    // The leading colon and everything up to and including "zoneinfo/" are dropped, which leaves
    // "America/Sao_Paulo" with its own slash intact.
    test::ScopedEnv tz("TZ", ":/usr/share/zoneinfo/America/Sao_Paulo");
    EXPECT_EQ(detect_timezone(), "America/Sao_Paulo");
  }
  // This path has no zoneinfo directory from which a name could be taken, so the answer is "UTC"
  // and one warning. The capture has to exist before the call, or the warning would be missed.
  test::ScopedEnv tz("TZ", "/opt/zones/Mars");
  test::LogCapture logs;
  EXPECT_EQ(detect_timezone(), "UTC");
  // The start and the end of the message are matched separately, which leaves the reason between
  // them free to vary.
  EXPECT_EQ(lines_with(logs, "Could not detect timezone: "), 1u) << logs.text();
  EXPECT_EQ(lines_with(logs, ", falling back to UTC"), 1u) << logs.text();
}

// A successful answer with no events is final: neither appointment endpoint may be asked, since an
// empty day is not a failure. The notetaker is still queried in that case, because coverage is
// read independently of how many events there are.
TEST_F(TodaysMeetings, an_empty_unified_calendar_is_the_answer_and_coverage_is_still_read) {
  auto events = fetch_todays_events(state_);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kTodayAppointments), 0u);
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kPaginatedAppointments), 0u);
  const auto calendar = service_.requests_to("GET", VantiroServiceFake::kCalendarEvents);
  ASSERT_EQ(calendar.size(), 1u);
  // Today's local bounds, in this order, with the offset's colon encoded.
  const auto [start, end] = local_day_range(0, 0);
  // param() compares equal to the plain bound, so it yields decoded values. The order of the
  // parameters and their encoding are therefore checked on the raw query: midnight "00:00:00"
  // travels as "00%3A00%3A00".
  EXPECT_EQ(calendar[0].param("start"), start);
  EXPECT_EQ(calendar[0].param("end"), end);
  EXPECT_TRUE(calendar[0].query.starts_with("start=")) << calendar[0].query;
  EXPECT_NE(calendar[0].query.find("%3A00%3A00"), std::string::npos) << calendar[0].query;
  const auto notetaker = service_.requests_to("GET", VantiroServiceFake::kNotetakerUpcoming);
  ASSERT_EQ(notetaker.size(), 1u);
  EXPECT_EQ(notetaker[0].target, "/v4/notetaker/meetings/upcoming?days=1");

  const std::string one_event =
      R"([{"eventKey":"g:1","title":"Review","start":"2025-03-14T10:00:00+00:00","end":"2025-03-14T11:00:00+00:00","origin":"google"}])";
  // From here on the same state is fetched again with one event in the answer. The list returned
  // and the list stored in state_.events must be equal, so readers of the state see what the
  // caller got.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, one_event));
  test::LogCapture logs;
  events = fetch_todays_events(state_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Review");
  EXPECT_EQ(state_.events.get(), events);
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Unified calendar returned 1 events for " + start + " .. " + end))
      << logs.text();
}

// When the unified calendar fails, appointments are converted to events: the key becomes
// "appointment:" plus the id, the origin "local", and allDay false. The converted list is stored
// in the state just like a unified one.
TEST_F(TodaysMeetings, a_failed_unified_calendar_falls_back_to_todays_appointments) {
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(500, "boom"));
  const std::string today = R"({"data":[)" + kStandup + "," + kIntro + "]}";
  service_.reply("GET", VantiroServiceFake::kTodayAppointments, FakeReply(200, today));
  test::LogCapture logs;
  auto events = fetch_todays_events(state_);

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventKey, "appointment:a-1");
  EXPECT_EQ(events[0].appointmentId, "a-1");
  EXPECT_EQ(events[0].title, "Standup");
  EXPECT_EQ(events[0].start, "2025-03-14T09:00:00+00:00");
  EXPECT_EQ(events[0].origin, "local");
  EXPECT_EQ(events[0].allDay, false);
  ASSERT_TRUE(events[0].attendees);
  EXPECT_EQ((*events[0].attendees)[0].email, "grace@example.org");
  EXPECT_EQ(events[1].title, "Intro call");
  // The second appointment has no start. It is converted with an empty one instead of being
  // dropped, and its title falls back to the meeting type's.
  EXPECT_EQ(events[1].start, "");
  EXPECT_EQ(events[1].isCancelled, true);
  EXPECT_EQ(state_.events.get(), events);
  // The today endpoint returned two appointments, so the paginated search, which steps in when
  // that list is empty or fails, must stay unused.
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kPaginatedAppointments), 0u);

  // The body of a failed answer, here "boom", is written to the client's log, while the error
  // handed to the scheduler carries the status alone. A successful body is treated differently:
  // its size is logged, not its text.
  EXPECT_TRUE(
      logs.has("app_lib::vantiro::client|Failed to fetch unified calendar events: 500 Internal Server Error - boom"));
  EXPECT_TRUE(
      logs.has("app_lib::vantiro::scheduler|Unified calendar fetch failed, falling back to appointments: "
               "Failed to fetch calendar events (500 Internal Server Error)"))
      << logs.text();
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Primary /appointment/today returned 2 appointments"));
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Returning 2 total appointments for today"));
  // The answer names attendees: only its size reaches the log.
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Raw /today response size: " + std::to_string(today.size()) + " bytes"))
      << logs.text();
  // Covers an address, a person's name and a meeting title. A failure prints the captured log, so
  // the line that let the text through can be found.
  for (const char* personal : {"grace@example.org", "Grace Hopper", "Standup"})
    EXPECT_EQ(logs.text().find(personal), std::string::npos) << personal << " logged:\n" << logs.text();
}

TEST_F(TodaysMeetings, no_appointment_today_asks_the_paginated_search_for_today) {
  // An object without data or appointments reads as an empty page.
  service_.reply("GET", VantiroServiceFake::kTodayAppointments, FakeReply(200, R"({"total":0})"));
  // Both keys are filled on purpose: "data" is taken and "appointments" ignored, so a-1 is
  // returned and a-2 is not.
  service_.reply("GET", VantiroServiceFake::kPaginatedAppointments,
                 FakeReply(200, R"({"data":[)" + kStandup + R"(],"appointments":[)" + kIntro + "]}"));
  test::LogCapture logs;
  auto list = fetch_todays_appointments(account_client());
  // The appointment's fixed date in March 2025 does not keep it out of the result. Limiting the
  // list to today is left to the service, through the start and end parameters sent.
  EXPECT_EQ(fetched_ids(list), std::vector<std::string>{"a-1"});
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Primary /appointment/today returned 0 appointments"));
  EXPECT_TRUE(logs.has(
      "app_lib::vantiro::client|No results from /today, falling back to paginated endpoint with date filter..."));
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Paginated fallback returned 1 appointments"));
  EXPECT_EQ(logs.text().find("grace@example.org"), std::string::npos) << logs.text();

  const auto [start, end] = local_day_range(0, 0);
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kPaginatedAppointments);
  ASSERT_EQ(sent.size(), 1u);
  // The raw query is compared as a whole, which fixes the order, the encoding and the page size of
  // 200. A single request is expected, so no second page is asked for here.
  EXPECT_EQ(sent[0].query, form_urlencode({{"page", "0"},
                                           {"pageSize", "200"},
                                           {"start", start},
                                           {"end", end},
                                           {"sortBy", "appointment.start"},
                                           {"sortDirection", "ASC"}}));
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Fetching paginated appointments for " + start + " to " + end));
}

// A list may come as an object or as a bare array. An object is searched for "data" first, then
// "appointments", and one with neither is an empty page without a warning.
TEST_F(TodaysMeetings, paginated_answers_take_data_then_appointments_then_an_array) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
    // Null means that the case expects no particular warning; the check for personal text runs
    // either way.
    const char* warning;
  };
  // The last body is the JSON text "Grace", which is 7 bytes with its quotes. The warning names
  // that size and leaves out the content, and the array case shows that the service's order is
  // kept, a-2 before a-1.
  const std::vector<Case> cases = {
      {"data wins", R"({"data":[)" + kStandup + R"(],"appointments":[)" + kIntro + "]}", {"a-1"}, nullptr},
      {"appointments", R"({"appointments":[)" + kIntro + "]}", {"a-2"}, nullptr},
      {"neither", R"({"page":0})", {}, nullptr},
      {"array", "[" + kIntro + "," + kStandup + "]", {"a-2", "a-1"}, nullptr},
      {"unreadable", R"("Grace")", {}, "app_lib::vantiro::client|Could not parse paginated response (7 bytes)"},
  };
  for (const auto& c : cases) {
    service_.then("GET", VantiroServiceFake::kPaginatedAppointments, FakeReply(200, c.body));
    test::LogCapture logs;
    auto list = fetch_appointments_paginated(account_client(), "s", "e");
    // An unreadable body still counts as success with an empty list. An error is returned for an
    // HTTP failure, as the 502 after the loop shows.
    ASSERT_TRUE(list) << c.name << ": " << list.error_text();
    EXPECT_EQ(fetched_ids(*list), c.ids) << c.name;
    if (c.warning) {
      EXPECT_TRUE(logs.has(c.warning)) << c.name << "\n" << logs.text();
    }
    EXPECT_EQ(logs.text().find("Grace"), std::string::npos) << c.name << "\n" << logs.text();
  }
  service_.then("GET", VantiroServiceFake::kPaginatedAppointments, FakeReply(502, "gateway"));
  auto failed = fetch_appointments_paginated(account_client(), "s", "e");
  EXPECT_EQ(failed.error_text(), "Failed to fetch paginated appointments (502 Bad Gateway)");
}

// With three failing endpoints the caller gets an empty list rather than an error. The failures
// can then be told apart from a free day by the log alone.
TEST_F(TodaysMeetings, every_view_failing_gives_no_meetings) {
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(503, ""));
  service_.reply("GET", VantiroServiceFake::kTodayAppointments, FakeReply(500, "today down"));
  service_.reply("GET", VantiroServiceFake::kPaginatedAppointments, FakeReply(500, "search down"));
  // An event is stored beforehand so that the later check proves something: the state has to be
  // overwritten with the empty list, not left as it was.
  state_.events.set({appointment_to_calendar_event(*read_appointment(kIntro))});
  test::LogCapture logs;
  EXPECT_TRUE(fetch_todays_events(state_).empty());
  EXPECT_TRUE(state_.events.get().empty());
  EXPECT_TRUE(logs.has(
      "app_lib::vantiro::client|Failed to fetch today's appointments: 500 Internal Server Error - today down"));
  EXPECT_TRUE(
      logs.has("app_lib::vantiro::client|Paginated fallback also failed: Failed to fetch paginated appointments "
               "(500 Internal Server Error)"))
      << logs.text();
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Returning 0 total appointments for today"));
}

// The zone name goes out as a query value, so both slashes of "America/Argentina/Buenos_Aires"
// become %2F. The reply is a bare array, which this endpoint accepts as well as an object.
TEST_F(TodaysMeetings, todays_appointments_are_asked_in_the_computers_time_zone) {
  test::ScopedEnv tz("TZ", "America/Argentina/Buenos_Aires");
  service_.reply("GET", VantiroServiceFake::kTodayAppointments, FakeReply(200, "[" + kStandup + "]"));
  EXPECT_EQ(fetched_ids(fetch_todays_appointments(account_client())), std::vector<std::string>{"a-1"});
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kTodayAppointments);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v4/appointment/today?timezone=America%2FArgentina%2FBuenos_Aires");
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kPaginatedAppointments), 0u);
}

TEST_F(TodaysMeetings, the_notetaker_covers_what_it_will_record_away_from_the_desktop) {
  // A meeting is covered when willRecord is true, it has an id, and its capture is anything but
  // "desktop". A missing or unknown capture counts as covered, which gives a-bot, a-default and
  // a-odd. A missing willRecord counts as false, which leaves out a-maybe.
  service_.reply("GET", VantiroServiceFake::kNotetakerUpcoming, FakeReply(200, R"([
    {"appointmentId":"a-bot","willRecord":true,"capture":"bot"},
    {"appointmentId":"a-desk","willRecord":true,"capture":"desktop"},
    {"appointmentId":"a-default","willRecord":true},
    {"appointmentId":"a-odd","willRecord":true,"capture":"hologram"},
    {"appointmentId":"a-maybe","capture":"bot"},
    {"appointmentId":"a-not","willRecord":false,"capture":"connect"},
    {"willRecord":true,"capture":"bot"},
    {"appointmentId":7,"willRecord":true}
  ])"));
  test::LogCapture logs;
  fetch_todays_events(state_);
  EXPECT_EQ(state_.covered_appointment_ids.get(), (std::set<std::string>{"a-bot", "a-default", "a-odd"}));
  EXPECT_TRUE(logs.has("app_lib::vantiro::scheduler|3 upcoming meeting(s) already covered by a notetaker"))
      << logs.text();
  // The numeric id makes one entry unreadable. It is skipped with a warning and the rest of the
  // list still counts, unlike a body that is not a list, which fails as a whole.
  EXPECT_EQ(
      lines_with(logs, "app_lib::vantiro::client|Skipping unparseable notetaker meeting (invalid type: integer `7`"),
      1u)
      << logs.text();
  // The pattern starts with the bracket that closes the error text, followed by the raw entry, so
  // the log shows which entry was skipped.
  EXPECT_EQ(lines_with(logs, R"(): {"appointmentId":7,"willRecord":true})"), 1u) << logs.text();
}

// Coverage tells auto-start which meetings a notetaker already records. A 404 or 403 means there
// is no notetaker to rely on, so the set is emptied; other failures say nothing about coverage, so
// the previous set stays.
TEST_F(TodaysMeetings, coverage_is_emptied_when_the_notetaker_is_unavailable_and_kept_when_it_fails) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::set<std::string> coverage;
    std::string warning;  // "" when the coverage was read
  };
  const std::set<std::string> before{"a-old"};
  // 401 belongs with the failures although it is a refusal like 403: the old set is kept and a
  // warning is logged. An object instead of a list is also a failure, even with an empty
  // "meetings" array inside.
  const std::vector<Case> cases = {
      {"not found", FakeReply(404, ""), {}, ""},
      {"forbidden", FakeReply(403, "no plan"), {}, ""},
      {"empty list", FakeReply(200, "[]"), {}, ""},
      {"server error", FakeReply(500, "oops"), before, "Failed to fetch notetaker meetings (500)"},
      {"unauthorised", FakeReply(401, ""), before, "Failed to fetch notetaker meetings (401)"},
      {"not a list", FakeReply(200, R"({"meetings":[]})"), before,
       "Failed to parse notetaker meetings: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // The state is shared by the iterations, so the old set is restored before each one. Without
    // this, a case expecting it to be kept would see what an earlier case had emptied.
    state_.covered_appointment_ids.set(before);
    service_.then("GET", VantiroServiceFake::kNotetakerUpcoming, c.reply);
    test::LogCapture logs("debug");
    fetch_todays_events(state_);
    EXPECT_EQ(state_.covered_appointment_ids.get(), c.coverage) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(lines_with(logs, "Could not read notetaker coverage"), 0u) << c.name << "\n" << logs.text();
    } else {
      EXPECT_TRUE(logs.has("app_lib::vantiro::scheduler|Could not read notetaker coverage (" + c.warning +
                           "); auto-start unchanged"))
          << c.name << "\n"
          << logs.text();
    }
    if (c.reply.status == 404 || c.reply.status == 403) {
      EXPECT_TRUE(logs.has("app_lib::vantiro::client|Notetaker upcoming endpoint unavailable (" +
                           std::to_string(c.reply.status) + "); treating as no coverage"))
          << c.name;
    }
  }
}

TEST_F(TodaysMeetings, an_unreachable_notetaker_leaves_coverage_and_the_events_still_change) {
  // Only the notetaker stalls past the client's limit.
  SchedulerState impatient{VantiroClient(VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId, seconds(2))};
  impatient.covered_appointment_ids.set({"a-old"});
  // The reply is held for 20 seconds against the client's limit of 2, so the request is sure to
  // time out. The log then names the 2-second limit, and the event from the calendar still
  // arrives.
  service_.reply("GET", VantiroServiceFake::kNotetakerUpcoming,
                 FakeReply(200, "[]", "application/json", {}, seconds(20)));
  service_.reply("GET", VantiroServiceFake::kCalendarEvents,
                 FakeReply(200, R"([{"title":"T","start":"s","end":"e","origin":"google"}])"));
  test::LogCapture logs;
  EXPECT_EQ(fetch_todays_events(impatient).size(), 1u);
  EXPECT_EQ(impatient.covered_appointment_ids.get(), std::set<std::string>{"a-old"});
  EXPECT_EQ(impatient.events.get().size(), 1u);
  EXPECT_TRUE(
      logs.has("app_lib::vantiro::scheduler|Could not read notetaker coverage (Failed to fetch notetaker "
               "meetings: Request timed out after 2s); auto-start unchanged"))
      << logs.text();
}

TEST_F(TodaysMeetings, another_persons_calendar_is_read_on_the_root_base_with_the_id_encoded) {
  const std::string event = R"({"title":"1:1","start":"s","end":"e","origin":"google"})";
  service_.person_calendar("team/lead ?x", R"({"events":[)" + event + "]}");
  // The user's own calendar holds two events and the other person's one, so the size of an answer
  // shows which endpoint it came from.
  service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, "[" + event + "," + event + "]"));
  const VantiroClient client = account_client();

  // Several people at once on one client.
  std::vector<PersonEvents> answers(3, PersonEvents{"", std::vector<VantiroCalendarEvent>{}});
  // The first entry is the user's own id, which is routed to the unified calendar instead of the
  // per-person path. The second needs encoding and the third is refused.
  const std::vector<std::string> people{VantiroServiceFake::kUserId, "team/lead ?x", "p-gone"};
  service_.reply("GET", "/calendar/v2/p-gone", FakeReply(403, "not shared"));
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the answers are
    // read after the workers have finished.
    std::vector<std::jthread> workers;
    // Each worker writes to its own element of a vector sized beforehand, so no lock is needed.
    // The index is captured by value because the loop changes it while workers are running.
    for (std::size_t i = 0; i < people.size(); ++i)
      workers.emplace_back(
          [&, i] { answers[i] = fetch_person_events(client, VantiroServiceFake::kUserId, people[i], "s", "e"); });
  }
  ASSERT_TRUE(answers[0].events) << answers[0].events.error_text();
  EXPECT_EQ(answers[0].person_id, VantiroServiceFake::kUserId);
  EXPECT_EQ(answers[0].events->size(), 2u);
  EXPECT_EQ(service_.count("GET", VantiroServiceFake::kCalendarEvents), 1u);
  ASSERT_TRUE(answers[1].events) << answers[1].events.error_text();
  EXPECT_EQ(answers[1].person_id, "team/lead ?x");
  EXPECT_EQ(answers[1].events->size(), 1u);
  const auto sent = service_.requests_to("GET", "/calendar/v2/team/lead ?x");
  ASSERT_EQ(sent.size(), 1u);
  // The slash, the space and the question mark in the id become %2F, %20 and %3F. Unencoded, the
  // slash would add a path segment and the question mark would start the query. The path also
  // lacks the /v4 prefix of the other endpoints.
  EXPECT_EQ(sent[0].target, "/calendar/v2/team%2Flead%20%3Fx?start=s&end=e");
  EXPECT_EQ(sent[0].header("x-vantiro-api-user-id"), VantiroServiceFake::kUserId);
  // A refused calendar is an error inside that person's own answer and does not disturb the other
  // two.
  EXPECT_FALSE(answers[2].events);
  EXPECT_EQ(answers[2].events.error_text(), "vantiro answered 403 Forbidden for /calendar/v2/p-gone");
}

TEST(AppointmentEvents, the_title_falls_back_through_meeting_info_and_type) {
  struct Case {
    const char* appointment;
    const char* title;
  };
  // The order is title, meetingInfo's name, meetingType's title, then "Meeting". A title that is
  // present but empty wins over the rest, so the first case stays empty instead of becoming
  // "Info". Optional fields missing from the appointment stay absent in the event.
  const std::vector<Case> cases = {
      {R"({"id":"1","title":"","meetingInfo":{"name":"Info"}})", ""},
      {R"({"id":"1","meetingInfo":{"name":"Info"},"meetingType":{"title":"Type"}})", "Info"},
      {R"({"id":"1","meetingInfo":{"channel":"zoom"},"meetingType":{"title":"Type"}})", "Type"},
      {R"({"id":"1","meetingType":{"id":"t"}})", "Meeting"},
      {R"({"id":"1"})", "Meeting"},
  };
  for (const auto& c : cases) {
    auto appointment = read_appointment(c.appointment);
    ASSERT_TRUE(appointment) << appointment.error_text();
    const VantiroCalendarEvent event = appointment_to_calendar_event(*appointment);
    EXPECT_EQ(event.title, c.title) << c.appointment;
    EXPECT_EQ(event.attendees, std::nullopt);
    EXPECT_EQ(event.isCancelled, std::nullopt);
    EXPECT_EQ(event.meetingLink, std::nullopt);
  }
}

}  // namespace
}  // namespace vl::vantiro
