#pragma once
// Today's calendar events turned into what the interface sees: the upcoming-meetings list and the
// payload of the meeting announcements. Which events count, their display title, attendee names
// and event key are decided here once, so the list and the announcements always agree. Times are
// compared as instants; the event's own start and end texts travel unchanged.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantiro/calendar_event.hpp"

namespace vl::rt {
class Clock;
}

namespace vl::vantiro {

// A UTC instant at nanosecond precision over the whole range an RFC 3339 text can name.
struct EventInstant {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;    // 0 .. 999'999'999

  static EventInstant from(std::chrono::system_clock::time_point time);
  auto operator<=>(const EventInstant&) const = default;
};

// later - earlier in whole seconds, truncated toward zero (-0.5 s counts as 0).
std::int64_t whole_seconds_between(EventInstant later, EventInstant earlier);

// An RFC 3339 date-time with a required offset ("Z" or +hh:mm), as a UTC instant; nothing when
// the text is not one.
std::optional<EventInstant> parse_event_time(std::string_view text);

struct EventWindow {
  EventInstant start;
  EventInstant end;
};

// The event's start and end, or nothing when it does not count: cancelled, all-day, origin exactly
// "flexBuffer", or a start or end that is not an RFC 3339 date-time with offset.
std::optional<EventWindow> event_window(const VantiroCalendarEvent& event);

// fullname; else firstname with lastname after a blank; else email; else none. Empty texts count.
std::optional<std::string> attendee_display_name(const AppointmentAttendee& attendee);
// The names of the attendees that have one, in attendee order.
std::vector<std::string> attendee_names(const VantiroCalendarEvent& event);
// The title when it is not blank (kept untrimmed); else "Meeting with " and the names; else
// "Meeting".
std::string meeting_title(const VantiroCalendarEvent& event, const std::vector<std::string>& names);
// `eventKey` when present; else origin|start|end|title of the event's own fields.
std::string meeting_event_key(const VantiroCalendarEvent& event);

// One entry of the upcoming-meetings list.
struct UpcomingMeeting {
  std::string eventKey;
  std::optional<std::string> appointmentId;
  std::string title;
  std::string startTime;
  std::string endTime;
  std::vector<std::string> attendeeNames;
  std::string origin;
  // Whole minutes until the start, truncated toward zero.
  std::int64_t minutesUntilStart = 0;
  // start <= now <= end.
  bool isCurrent = false;
  bool coveredByNotetaker = false;

  // Every key in declaration order; an absent appointment id is null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpcomingMeeting&) const = default;
};

// The payload of the four meeting announcements.
struct MeetingEvent {
  std::string eventKey;
  std::optional<std::string> appointmentId;
  std::string title;
  std::string startTime;
  std::string endTime;
  std::vector<std::string> attendeeNames;
  std::string origin;
  // "approaching", "calendarPrompt", "starting" or "ending"; empty until announced.
  std::string eventType;

  static MeetingEvent from_event(const VantiroCalendarEvent& event);
  // Every key in declaration order; an absent appointment id is null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const MeetingEvent&) const = default;
};

// The entry for one event at `now`, not covered; nothing when the event does not count.
std::optional<UpcomingMeeting> to_upcoming_meeting(const VantiroCalendarEvent& event, EventInstant now);

// Whether the notetaker has taken over the recording of an appointment id.
using IsCovered = std::function<bool(const std::string& appointment_id)>;

// The list at `now`: the counting events converted (ended ones included), covered where their
// appointment id is, stably sorted by start text compared byte by byte.
std::vector<UpcomingMeeting> upcoming_meetings(const std::vector<VantiroCalendarEvent>& events,
                                               const IsCovered& covered, EventInstant now);
// A JSON array of the entries, in order.
nlohmann::ordered_json to_json(const std::vector<UpcomingMeeting>& meetings);

// The events of today as the scheduler's refresh last stored them and the covered appointment
// ids, each behind its own read-write lock.
class StoredCalendar {
 public:
  using Visit = std::function<void(const std::vector<VantiroCalendarEvent>& events, const IsCovered& covered)>;
  virtual ~StoredCalendar() = default;
  // Calls `visit` holding the read lock of the events and then that of the coverage, both until
  // it returns. `visit` must not call back into this object. Safe from any thread.
  virtual void read(const Visit& visit) const = 0;
};

// The list built under the calendar's read locks, at the clock's current UTC time read once.
std::vector<UpcomingMeeting> upcoming_meetings(const StoredCalendar& calendar, const rt::Clock& clock);

}  // namespace vl::vantiro
