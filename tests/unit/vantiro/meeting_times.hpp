#pragma once
// Calendar events placed relative to one fixed moment, 2025-03-04T10:00:00Z, for the tests of the
// upcoming-meetings list and the meeting scheduler.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "vantiro/calendar_event.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::vantiro::meeting_times {

using std::chrono::milliseconds;

inline std::chrono::sys_seconds base() {
  using namespace std::chrono;
  return sys_days{year(2025) / March / day(4)} + hours(10);
}

// The RFC 3339 text in UTC of base() + offset, with milliseconds only when there are some.
inline std::string at(milliseconds offset) {
  using namespace std::chrono;
  const sys_time<milliseconds> t = base() + offset;
  const auto midnight = floor<days>(t);
  const year_month_day date{midnight};
  const hh_mm_ss clock{t - midnight};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  if (const auto ms = clock.subseconds().count(); ms != 0) {
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(ms));
    out += text;
  }
  return out + "Z";
}

inline EventInstant instant(milliseconds offset) {
  return EventInstant::from(std::chrono::system_clock::time_point(base() + offset));
}

// An event of the service's own calendar when `appointment_id` is given, of a connected calendar
// otherwise.
inline VantiroCalendarEvent event_at(milliseconds start, milliseconds end, std::optional<std::string> appointment_id,
                                     std::string title = "Sync") {
  VantiroCalendarEvent e;
  e.appointmentId = std::move(appointment_id);
  if (e.appointmentId) e.eventKey = "appointment:" + *e.appointmentId;
  e.title = std::move(title);
  e.start = at(start);
  e.end = at(end);
  e.origin = e.appointmentId ? "local" : "google";
  return e;
}

}  // namespace vl::vantiro::meeting_times
