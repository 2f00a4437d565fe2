/*
 * Turns calendar events into two kinds of meeting records and their JSON. Upcoming meetings pass
 * through event_window, which drops events that do not count or whose times cannot be read, then
 * get a countdown against one shared `now`, a notetaker flag and a place in the sorted list.
 * MeetingEvent is built without that filter and without a clock. Both take names, title and key
 * from the same helpers, so one event carries the same key in either record.
 */
#include "vantiro/upcoming.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "runtime/clock.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"

namespace vl::vantiro {

namespace {

// An absent value becomes null, so the key stays in the JSON object.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Rounding down rather than toward zero keeps nanos between 0 and 999,999,999 even before 1970:
// -0.5 s becomes -1 second and 500,000,000 nanos.
EventInstant EventInstant::from(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {secs.count(), static_cast<std::int32_t>((since - secs).count())};
}

// Drops the fraction toward zero. From 5.7 s to 10.2 s, secs is 5 and nanos -500,000,000, so the
// exact 4.5 gives 4; the other way round, -5 and +500,000,000 give -4. When secs is 0 the result
// is 0 whatever the sign of nanos.
std::int64_t whole_seconds_between(EventInstant later, EventInstant earlier) {
  const std::int64_t secs = later.seconds - earlier.seconds;
  const std::int32_t nanos = later.nanos - earlier.nanos;
  // The exact difference is secs + nanos / 1e9 with |nanos| < 1e9.
  if (secs > 0 && nanos < 0) return secs - 1;
  if (secs < 0 && nanos > 0) return secs + 1;
  return secs;
}

std::optional<EventInstant> parse_event_time(std::string_view s) {
  const auto t = parse_rfc3339_time(s);
  if (!t) return std::nullopt;
  return EventInstant{t->seconds, t->nanos};
}

std::optional<EventWindow> event_window(const VantiroCalendarEvent& event) {
  // A flag that is not set counts as false, so only an explicit true drops the event.
  if (event.isCancelled.value_or(false) || event.allDay.value_or(false) || event.origin == "flexBuffer")
    return std::nullopt;
  auto start = parse_event_time(event.start);
  if (!start) return std::nullopt;
  auto end = parse_event_time(event.end);
  if (!end) return std::nullopt;
  return EventWindow{*start, *end};
}

// Presence alone decides, in the order written. A last name without a first name is not used: such
// an attendee appears by email, or not at all when there is none.
std::optional<std::string> attendee_display_name(const AppointmentAttendee& attendee) {
  if (attendee.fullname) return *attendee.fullname;
  if (attendee.firstname) {
    if (attendee.lastname) return *attendee.firstname + " " + *attendee.lastname;
    return *attendee.firstname;
  }
  if (attendee.email) return *attendee.email;
  return std::nullopt;
}

std::vector<std::string> attendee_names(const VantiroCalendarEvent& event) {
  std::vector<std::string> names;
  if (!event.attendees) return names;
  for (const AppointmentAttendee& attendee : *event.attendees)
    if (auto name = attendee_display_name(attendee)) names.push_back(std::move(*name));
  return names;
}

std::string meeting_title(const VantiroCalendarEvent& event, const std::vector<std::string>& names) {
  // Trimming serves only the test; a title with visible text is returned with its spaces. A blank
  // one with the names Ann and Ben gives "Meeting with Ann, Ben".
  if (!text::trim(event.title).empty()) return event.title;
  if (names.empty()) return "Meeting";
  std::string title = "Meeting with ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) title += ", ";
    title += names[i];
  }
  return title;
}

// The fallback uses the event's own title, not the one meeting_title builds, so a change of
// attendees leaves the key alone while a new time or title changes it.
std::string meeting_event_key(const VantiroCalendarEvent& event) {
  if (event.eventKey) return *event.eventKey;
  return event.origin + "|" + event.start + "|" + event.end + "|" + event.title;
}

namespace {

// The keys an upcoming meeting and a meeting announcement share, in their order.
template <typename Meeting>
nlohmann::ordered_json meeting_fields_json(const Meeting& m) {
  nlohmann::ordered_json j;
  j["eventKey"] = m.eventKey;
  j["appointmentId"] = optional_text(m.appointmentId);
  j["title"] = m.title;
  j["startTime"] = m.startTime;
  j["endTime"] = m.endTime;
  j["attendeeNames"] = m.attendeeNames;
  j["origin"] = m.origin;
  return j;
}

}  // namespace

nlohmann::ordered_json UpcomingMeeting::to_json() const {
  nlohmann::ordered_json j = meeting_fields_json(*this);
  j["minutesUntilStart"] = minutesUntilStart;
  j["isCurrent"] = isCurrent;
  j["coveredByNotetaker"] = coveredByNotetaker;
  return j;
}

MeetingEvent MeetingEvent::from_event(const VantiroCalendarEvent& event) {
  MeetingEvent m;
  // The names come first because the title may be built from them. eventType is not set here and
  // keeps its initial value.
  m.attendeeNames = attendee_names(event);
  m.title = meeting_title(event, m.attendeeNames);
  m.eventKey = meeting_event_key(event);
  m.appointmentId = event.appointmentId;
  m.startTime = event.start;
  m.endTime = event.end;
  m.origin = event.origin;
  return m;
}

nlohmann::ordered_json MeetingEvent::to_json() const {
  nlohmann::ordered_json j = meeting_fields_json(*this);
  j["eventType"] = eventType;
  return j;
}

std::optional<UpcomingMeeting> to_upcoming_meeting(const VantiroCalendarEvent& event, EventInstant now) {
  const auto window = event_window(event);
  if (!window) return std::nullopt;
  UpcomingMeeting m;
  m.attendeeNames = attendee_names(event);
  m.title = meeting_title(event, m.attendeeNames);
  m.eventKey = meeting_event_key(event);
  m.appointmentId = event.appointmentId;
  m.startTime = event.start;
  m.endTime = event.end;
  m.origin = event.origin;
  // Integer division also drops toward zero: 119 seconds ahead gives 1, 59 seconds past the start
  // gives 0, and 90 seconds past gives -1.
  m.minutesUntilStart = whole_seconds_between(window->start, now) / 60;
  // Both ends are included, so a meeting is still current at the exact instant it ends.
  m.isCurrent = window->start <= now && now <= window->end;
  return m;
}

// All entries are measured against the same `now`. The sort is stable, so meetings with equal
// start texts keep the order of `events`.
std::vector<UpcomingMeeting> upcoming_meetings(const std::vector<VantiroCalendarEvent>& events,
                                               const IsCovered& covered, EventInstant now) {
  std::vector<UpcomingMeeting> list;
  list.reserve(events.size());
  for (const VantiroCalendarEvent& event : events) {
    auto entry = to_upcoming_meeting(event, now);
    if (!entry) continue;
    // Stays false for an event without an appointment id or when no `covered` check was given; the
    // check is then not called.
    entry->coveredByNotetaker = entry->appointmentId && covered && covered(*entry->appointmentId);
    list.push_back(std::move(*entry));
  }
  // std::string's ordering compares bytes as unsigned chars, a prefix first.
  std::stable_sort(list.begin(), list.end(),
                   [](const UpcomingMeeting& a, const UpcomingMeeting& b) { return a.startTime < b.startTime; });
  return list;
}

nlohmann::ordered_json to_json(const std::vector<UpcomingMeeting>& meetings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const UpcomingMeeting& m : meetings) list.push_back(m.to_json());
  return list;
}

std::vector<UpcomingMeeting> upcoming_meetings(const StoredCalendar& calendar, const rt::Clock& clock) {
  std::vector<UpcomingMeeting> list;
  calendar.read([&](const std::vector<VantiroCalendarEvent>& events, const IsCovered& covered) {
    // The clock is read inside the callback, once the events are at hand, and `covered` is used
    // only while the callback runs. The finished list is all that leaves it.
    list = upcoming_meetings(events, covered, EventInstant::from(clock.system_now()));
  });
  return list;
}

}  // namespace vl::vantiro
