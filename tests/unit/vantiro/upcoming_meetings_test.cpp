// The upcoming-meetings list and the announcement payload: which events count, their titles,
// attendee names and keys, the time fields, the order of the list and the exact JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/locked.hpp"
#include "unit/vantiro/meeting_times.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::vantiro {
namespace {

using meeting_times::at;
using meeting_times::event_at;
using meeting_times::instant;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Turns calendar events into list entries and announcement payloads and checks each rule on the
// way. An event first needs a window, meaning two readable times and no reason to be left out. Its
// title, key and attendee names are then derived, and its minutes and current flag are measured
// against a given instant. The list sorts these entries and asks a coverage check about their
// appointments. Most tests pass the instant in directly, with 10:00 UTC on 4 March 2025 as zero;
// the last one takes it from a virtual clock.
AppointmentAttendee upcoming_attendee(std::optional<std::string> first, std::optional<std::string> last,
                                      std::optional<std::string> full, std::optional<std::string> email) {
  AppointmentAttendee a;
  a.firstname = std::move(first);
  a.lastname = std::move(last);
  a.fullname = std::move(full);
  a.email = std::move(email);
  return a;
}

// Leaves the key, the appointment and the attendees unset, so that tests see the values derived in
// their absence.
VantiroCalendarEvent upcoming_plain_event(std::string title, std::string start, std::string end,
                                          std::string origin = "google") {
  VantiroCalendarEvent e;
  e.title = std::move(title);
  e.start = std::move(start);
  e.end = std::move(end);
  e.origin = std::move(origin);
  return e;
}

TEST(UpcomingMeetingNames, attendee_names_follow_the_preference_order) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    AppointmentAttendee attendee;
    std::optional<std::string> expected;
  };
  // A full name wins as soon as it is present, even when empty. Next comes the first name, joined
  // to the last by a blank if there is one, so an empty first name gives " Lee". A last name alone
  // is passed over for the email address.
  const std::vector<Case> cases = {
      {"first and last", upcoming_attendee("Ann", "Lee", none, "ann@x.test"), "Ann Lee"},
      {"full name wins", upcoming_attendee("Ann", "Lee", "Dr Ann Lee", "ann@x.test"), "Dr Ann Lee"},
      {"first name only", upcoming_attendee("Bo", none, none, "bo@x.test"), "Bo"},
      {"last name without first is never used", upcoming_attendee(none, "Lee", none, "lee@x.test"), "lee@x.test"},
      {"empty full name is a name", upcoming_attendee("Ann", none, "", none), ""},
      {"empty first name is joined", upcoming_attendee("", "Lee", none, none), " Lee"},
      {"nothing at all", upcoming_attendee(none, none, none, none), none},
  };
  for (const auto& c : cases) EXPECT_EQ(attendee_display_name(c.attendee), c.expected) << c.name;

  auto event = upcoming_plain_event("", at(seconds(0)), at(minutes(30)));
  // The attendee in the middle has nothing to show and is dropped, not listed as an empty name.
  event.attendees = std::vector<AppointmentAttendee>{upcoming_attendee(none, none, "Ann", none),
                                                     upcoming_attendee(none, none, none, none),
                                                     upcoming_attendee("Bo", none, none, none)};
  EXPECT_EQ(attendee_names(event), (std::vector<std::string>{"Ann", "Bo"}));
  // An event may have no attendee list at all, which has to read the same as an empty one.
  event.attendees.reset();
  EXPECT_TRUE(attendee_names(event).empty());
}

TEST(UpcomingMeetingNames, display_title_falls_back_to_the_attendees_then_to_meeting) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<std::string> names;
    std::string expected;
  };
  // Blank means blank in Unicode too: an ideographic space, a no-break space and a tab together
  // count as no title. A title with any text keeps its outer blanks.
  const std::vector<Case> cases = {
      {"no title, no attendees", "", {}, "Meeting"},
      {"blank title with attendees", "   ", {"Ann", "Bo"}, "Meeting with Ann, Bo"},
      {"Unicode blanks only", "\u3000\u00a0\t", {"Ann"}, "Meeting with Ann"},
      {"title kept untrimmed", "  Sync ", {"Ann"}, "  Sync "},
  };
  for (const auto& c : cases) {
    // The event itself has no attendees, so the names in the title can only come from the list
    // passed in.
    auto event = upcoming_plain_event(c.title, at(seconds(0)), at(minutes(30)));
    EXPECT_EQ(meeting_title(event, c.names), c.expected) << c.name;
  }
}

TEST(UpcomingMeetingNames, event_key_is_the_given_key_or_the_joined_fields) {
  auto event = upcoming_plain_event("Sync", "2025-03-04T10:00:00Z", "2025-03-04T10:30:00Z");
  // The key joins origin, start, end and title with bars, using the times as the text received.
  // The same instant written with another offset therefore gives another key.
  EXPECT_EQ(meeting_event_key(event), "google|2025-03-04T10:00:00Z|2025-03-04T10:30:00Z|Sync");
  event.title = "";
  // An empty title still leaves its bar at the end, so the number of parts stays the same.
  EXPECT_EQ(meeting_event_key(event), "google|2025-03-04T10:00:00Z|2025-03-04T10:30:00Z|");
  // The event's own title, not the display title.
  event.title = " ";
  // With Ann attending, the display title would be "Meeting with Ann", so a key that still ends in
  // one blank shows that this fallback is not used.
  event.attendees =
      std::vector<AppointmentAttendee>{upcoming_attendee("Ann", std::nullopt, std::nullopt, std::nullopt)};
  EXPECT_EQ(meeting_event_key(event), "google|2025-03-04T10:00:00Z|2025-03-04T10:30:00Z| ");
  // A key given by the service replaces the joined one entirely.
  event.eventKey = "appointment:a1";
  EXPECT_EQ(meeting_event_key(event), "appointment:a1");
}

TEST(UpcomingMeetingWindow, excluded_events_have_no_window) {
  struct Case {
    const char* name;
    VantiroCalendarEvent event;
    bool counts;
  };
  auto with = [](auto change) {
    // The end is 09:30 in UTC, before the start at 10:00, and the unchanged event still has a
    // window: the order of the two times is not checked.
    auto e = upcoming_plain_event("Sync", "2025-03-04T10:00:00Z", "2025-03-04T10:30:00+01:00");
    change(e);
    return e;
  };
  // A flag that is false counts like one that is unset, and the buffer origin must match exactly,
  // letter case included. Times need a full date, a time and an offset with a colon or a Z.
  // Lower-case separators or a blank in place of the T are accepted, but nothing may follow the
  // offset.
  const std::vector<Case> cases = {
      {"plain", with([](auto&) {}), true},
      {"cancelled", with([](auto& e) { e.isCancelled = true; }), false},
      {"not cancelled", with([](auto& e) { e.isCancelled = false; }), true},
      {"all day", with([](auto& e) { e.allDay = true; }), false},
      {"not all day", with([](auto& e) { e.allDay = false; }), true},
      {"buffer", with([](auto& e) { e.origin = "flexBuffer"; }), false},
      {"buffer in other letter case", with([](auto& e) { e.origin = "FlexBuffer"; }), true},
      {"buffer with more text", with([](auto& e) { e.origin = "flexBuffer2"; }), true},
      {"start without offset", with([](auto& e) { e.start = "2025-03-04T10:00:00"; }), false},
      {"end a date only", with([](auto& e) { e.end = "2025-03-04"; }), false},
      {"start empty", with([](auto& e) { e.start = ""; }), false},
      {"start on 30 February", with([](auto& e) { e.start = "2025-02-30T10:00:00Z"; }), false},
      {"hour 24", with([](auto& e) { e.start = "2025-03-04T24:00:00Z"; }), false},
      {"offset without colon", with([](auto& e) { e.start = "2025-03-04T10:00:00+0100"; }), false},
      {"fraction without digits", with([](auto& e) { e.start = "2025-03-04T10:00:00.Z"; }), false},
      {"trailing text", with([](auto& e) { e.end = "2025-03-04T10:30:00Z "; }), false},
      {"lower-case separators", with([](auto& e) { e.start = "2025-03-04t10:00:00.123456789z"; }), true},
      {"blank separator", with([](auto& e) { e.start = "2025-03-04 10:00:00-05:30"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(event_window(c.event).has_value(), c.counts) << c.name;
}

TEST(UpcomingMeetingWindow, times_compare_as_instants_whatever_their_offset) {
  // An offset is subtracted to reach UTC: 09:00 at +02:00 is 07:00, and 07:00 at -00:30 in the
  // next check is 07:30.
  EXPECT_EQ(parse_event_time("2025-03-04T09:00:00+02:00"), parse_event_time("2025-03-04T07:00:00Z"));
  EXPECT_EQ(parse_event_time("2025-03-04T07:00:00-00:30"), parse_event_time("2025-03-04T07:30:00Z"));
  // The fraction is scaled to nanoseconds, so ".5" is 500,000,000 and not 5.
  EXPECT_EQ(parse_event_time("2025-03-04T10:00:00.5Z"), (EventInstant{instant(seconds(0)).seconds, 500'000'000}));
  // Digits past nanoseconds are dropped; far years do not overflow.
  EXPECT_EQ(parse_event_time("2025-03-04T10:00:00.0000000019Z")->nanos, 1);
  const auto far = parse_event_time("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  // Seconds and nanoseconds are kept apart for dates like this: as one count of nanoseconds it
  // would be about 2.5e20, beyond the 9.2e18 a signed 64-bit number holds.
  EXPECT_EQ(far->seconds, 253402300799);
}

TEST(UpcomingMeetingEntry, minutes_until_start_truncate_toward_zero) {
  struct Case {
    // Milliseconds allow cases just beside a full minute, such as 59,999 ms, which must still give
    // 0.
    milliseconds start;
    std::int64_t minutes;
  };
  // Truncating differs from rounding down only after the start: 90 seconds past gives -1, where
  // rounding down would give -2. For the last 59 seconds before the start and the first 59 after
  // it the value is 0, so zero alone does not tell whether a meeting has begun.
  const std::vector<Case> cases = {
      {seconds(59), 0},         {seconds(61), 1},   {seconds(-30), 0},   {seconds(-60), -1},
      {seconds(-90), -1},       {seconds(-119), -1}, {seconds(-120), -2}, {milliseconds(-500), 0},
      {milliseconds(59'999), 0}, {milliseconds(-60'500), -1}, {minutes(-60), -60},
  };
  for (const auto& c : cases) {
    const auto entry = to_upcoming_meeting(event_at(c.start, c.start + minutes(30), "a1"), instant(seconds(0)));
    // The entry is empty for an event without a window, so it is checked before it is read.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->minutesUntilStart, c.minutes) << c.start.count() << " ms";
  }
}

TEST(UpcomingMeetingEntry, current_from_the_start_to_the_end_both_included) {
  // The meeting runs for 30 minutes from the base instant, and the cases step one nanosecond past
  // either edge.
  const auto event = event_at(seconds(0), minutes(30), "a1");
  struct Case {
    const char* name;
    EventInstant now;
    bool current;
  };
  const EventInstant end = instant(minutes(30));
  // Nanoseconds count forward from their second even before the base, so second -1 with
  // 999,999,999 is one nanosecond before the start. With both edges included, two meetings that
  // touch are both current at the shared instant.
  const std::vector<Case> cases = {
      {"one nanosecond before the start", {instant(seconds(-1)).seconds, 999'999'999}, false},
      {"at the start", instant(seconds(0)), true},
      {"inside", instant(minutes(10)), true},
      {"at the end", end, true},
      {"one nanosecond after the end", {end.seconds, end.nanos + 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upcoming_meeting(event, c.now)->isCurrent, c.current) << c.name;
}

TEST(UpcomingMeetingEntry, writes_every_key_in_order_with_null_for_no_appointment) {
  auto event = event_at(minutes(5), minutes(35), "a1", "Planning");
  event.attendees = std::vector<AppointmentAttendee>{upcoming_attendee("Ann", "Lee", std::nullopt, std::nullopt)};
  auto entry = to_upcoming_meeting(event, instant(seconds(0)));
  ASSERT_TRUE(entry);
  // Comparing the dumped text fixes the order of the keys as well as their values, which a
  // comparison of parsed JSON might not.
  EXPECT_EQ(entry->to_json().dump(),
            R"({"eventKey":"appointment:a1","appointmentId":"a1","title":"Planning",)"
            R"("startTime":"2025-03-04T10:05:00Z","endTime":"2025-03-04T10:35:00Z","attendeeNames":["Ann Lee"],)"
            R"("origin":"local","minutesUntilStart":5,"isCurrent":false,"coveredByNotetaker":false})");

  // The start is 08:00 in UTC, two hours before the base, hence -120 minutes. Both times are
  // written out with the offset they came with.
  const auto calendar = upcoming_plain_event("", "2025-03-04T09:00:00+01:00", "2025-03-04T09:30:00+01:00");
  entry = to_upcoming_meeting(calendar, instant(seconds(0)));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->to_json().dump(),
            R"({"eventKey":"google|2025-03-04T09:00:00+01:00|2025-03-04T09:30:00+01:00|","appointmentId":null,)"
            R"("title":"Meeting","startTime":"2025-03-04T09:00:00+01:00","endTime":"2025-03-04T09:30:00+01:00",)"
            R"("attendeeNames":[],"origin":"google","minutesUntilStart":-120,"isCurrent":false,)"
            R"("coveredByNotetaker":false})");
}

TEST(UpcomingMeetingEvent, payload_carries_the_shared_fields_and_the_type) {
  auto event = event_at(seconds(60), minutes(30), "a1", "");
  event.attendees =
      std::vector<AppointmentAttendee>{upcoming_attendee(std::nullopt, std::nullopt, "Ann", std::nullopt)};
  // Building from an event leaves the type empty; whoever announces the meeting has to set it
  // before sending.
  auto payload = MeetingEvent::from_event(event);
  EXPECT_EQ(payload.eventType, "");
  payload.eventType = "approaching";
  // Unlike a list entry, the payload has no minutes, current flag or coverage, which are the
  // fields that depend on the moment of asking.
  EXPECT_EQ(payload.to_json().dump(),
            R"({"eventKey":"appointment:a1","appointmentId":"a1","title":"Meeting with Ann",)"
            R"("startTime":"2025-03-04T10:01:00Z","endTime":"2025-03-04T10:30:00Z","attendeeNames":["Ann"],)"
            R"("origin":"local","eventType":"approaching"})");
  event.appointmentId.reset();
  // An event without an appointment reads as null here, as it does in the list.
  EXPECT_TRUE(MeetingEvent::from_event(event).to_json()["appointmentId"].is_null());
}

TEST(UpcomingMeetingList, sorts_by_start_text_stably_and_keeps_ended_meetings) {
  // The pair shares one start text, and its second meeting ends earlier. Only a stable sort that
  // looks at nothing but the start keeps the two in this order.
  const std::vector<VantiroCalendarEvent> events = {
      upcoming_plain_event("Later instant", "2025-03-04T09:00:00+02:00", "2025-03-04T09:30:00+02:00"),
      upcoming_plain_event("First of a pair", "2025-03-04T08:30:00Z", "2025-03-04T09:00:00Z"),
      upcoming_plain_event("Cancelled", "2025-03-04T08:00:00Z", "2025-03-04T09:00:00Z", "google"),
      upcoming_plain_event("Second of a pair", "2025-03-04T08:30:00Z", "2025-03-04T08:45:00Z"),
      upcoming_plain_event("Buffer", "2025-03-04T07:00:00Z", "2025-03-04T07:30:00Z", "flexBuffer"),
      upcoming_plain_event("Ended an hour ago", "2025-03-04T08:00:00Z", "2025-03-04T09:00:00Z"),
  };
  auto stored = events;
  // The flag is set on a copy, as the shared helper has no argument for it. This event and the
  // buffer must both be missing from the list.
  stored[2].isCancelled = true;
  // Without a coverage check the list can still be built.
  const auto list = upcoming_meetings(stored, nullptr, instant(seconds(0)));
  std::vector<std::string> titles;
  for (const auto& m : list) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Ended an hour ago", "First of a pair", "Second of a pair",
                                              "Later instant"}));
  // It started at 08:00, two hours before the base. Meetings that are over stay in the list and
  // are only marked as not current.
  EXPECT_EQ(list[0].minutesUntilStart, -120);
  EXPECT_FALSE(list[0].isCurrent);
  // "2025-03-04T09:00:00+02:00" is 07:00 UTC, already over, yet sorts last by its text.
  EXPECT_EQ(list[3].minutesUntilStart, -180);
  EXPECT_EQ(upcoming_meetings({}, nullptr, instant(seconds(0))).size(), 0u);
  // An empty list has to be written as an array; a JSON value that was never filled would be
  // written as null.
  EXPECT_EQ(to_json(std::vector<UpcomingMeeting>{}).dump(), "[]");
}

TEST(UpcomingMeetingList, only_appointments_in_the_coverage_set_are_covered) {
  const std::vector<VantiroCalendarEvent> events = {
      event_at(minutes(5), minutes(35), "a1"),
      event_at(minutes(6), minutes(36), "a2"),
      event_at(minutes(7), minutes(37), std::nullopt),
  };
  // The empty text is in the set on purpose. If the event without an appointment were looked up
  // under an empty id, it would come out as covered.
  const std::set<std::string> covered = {"a2", ""};
  const IsCovered check = [&](const std::string& id) { return covered.count(id) > 0; };
  const auto list = upcoming_meetings(events, check, instant(seconds(0)));
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].coveredByNotetaker);
  EXPECT_TRUE(list[1].coveredByNotetaker);
  EXPECT_FALSE(list[2].coveredByNotetaker);
  EXPECT_FALSE(list[2].appointmentId);

  const std::set<std::string> nothing;
  // The same events with an empty set show that coverage comes from the check alone and not from
  // having an appointment.
  for (const auto& m : upcoming_meetings(events, [&](const std::string& id) { return nothing.count(id) > 0; },
                                         instant(seconds(0))))
    EXPECT_FALSE(m.coveredByNotetaker) << m.eventKey;
}

// A stored calendar behind real read-write locks, as the scheduler keeps it.
class UpcomingLockedCalendar : public StoredCalendar {
 public:
  rt::Locked<std::vector<VantiroCalendarEvent>> events;
  rt::Locked<std::set<std::string>> covered;

  // The visitor runs while both locks are held, so events and coverage belong together for the
  // whole visit. Code that takes both locks elsewhere should keep this order, events first, to
  // avoid a deadlock.
  void read(const Visit& visit) const override {
    events.read([&](const std::vector<VantiroCalendarEvent>& list) {
      covered.read([&](const std::set<std::string>& ids) {
        // The check refers to the locked set, so it is valid only during the visit and must not be
        // kept.
        visit(list, [&](const std::string& id) { return ids.count(id) > 0; });
      });
    });
  }
};

TEST(UpcomingMeetingList, stored_calendar_is_read_at_the_clocks_utc_time) {
  // Starting the wall clock at the base makes the entries' minutes exact and independent of when
  // the test runs.
  rt::VirtualClock clock(std::chrono::steady_clock::time_point{},
                         std::chrono::system_clock::time_point(meeting_times::base()));
  UpcomingLockedCalendar calendar;
  calendar.events.set({event_at(minutes(2), minutes(32), "a1")});
  calendar.covered.set({"a1"});
  auto list = upcoming_meetings(calendar, clock);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].minutesUntilStart, 2);
  EXPECT_TRUE(list[0].coveredByNotetaker);
  // Only the clock moves; the stored calendar stays as it is. The meeting starts at minute 2 and
  // it is now minute 3, so the next list shows -1 and a current meeting, which means entries are
  // worked out afresh on each call.
  clock.advance(minutes(3));
  list = upcoming_meetings(calendar, clock);
  EXPECT_EQ(list[0].minutesUntilStart, -1);
  EXPECT_TRUE(list[0].isCurrent);
}

}  // namespace
}  // namespace vl::vantiro
