#pragma once
// The scheduling service's calendar records: its calendar entries, the per-person calendar answer,
// the calendar-scope answer, and the scopes written back to the interface. Reading takes an object
// (keys exact, unknown keys skipped, a repeated key refused, the first missing required key in
// declaration order reported) or an array of the values in declaration order; the positions each
// record may leave off its end are noted below. Errors are the JSON reader's texts.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "vantiro/appointment.hpp"

namespace vl::vantiro {

// One calendar entry. `title`, `start`, `end` and `origin` are required and refuse null; the
// others take null as absent. All ten array positions are required. Only read.
struct VantiroCalendarEvent {
  std::optional<std::string> eventKey;
  std::optional<std::string> appointmentId;
  std::string title;
  // RFC 3339 texts with offset, kept as received.
  std::string start;
  std::string end;
  std::optional<std::vector<AppointmentAttendee>> attendees;
  // "local" for entries made from appointments.
  std::string origin;
  std::optional<bool> allDay;
  std::optional<bool> isCancelled;
  std::optional<std::string> meetingLink;

  static Result<VantiroCalendarEvent> from_json(const nlohmann::json& value);
  bool operator==(const VantiroCalendarEvent&) const = default;
};

// The per-person calendar answer. A missing `events` (or array position) is an empty list; null
// is refused.
struct CalendarV2Response {
  std::vector<VantiroCalendarEvent> events;

  static Result<CalendarV2Response> from_json(const nlohmann::json& value);
  bool operator==(const CalendarV2Response&) const = default;
};

// A person whose calendar the user may open. `id` and `name` are required; `email` and `photoUrl`
// take null as absent and may be left off the array form. Also the calendar-events command's
// `people` argument, and written inside CalendarScopes.
struct CalendarPerson {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> photoUrl;

  static Result<CalendarPerson> from_json(const nlohmann::json& value);
  // Every key, in declaration order, absent as null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarPerson&) const = default;
};

// A missing `items` is an empty list; null is refused.
struct ScopeGroup {
  std::vector<CalendarPerson> items;

  static Result<ScopeGroup> from_json(const nlohmann::json& value);
  bool operator==(const ScopeGroup&) const = default;
};

// The calendar-scope answer; only `user` is read (null or missing: absent).
struct ScopesResponse {
  std::optional<ScopeGroup> user;

  static Result<ScopesResponse> from_json(const nlohmann::json& value);
  bool operator==(const ScopesResponse&) const = default;
};

// The calendar-scopes command's result; only written.
struct CalendarScopes {
  std::string meId;
  // The `user` group without the signed-in account itself.
  std::vector<CalendarPerson> people;

  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarScopes&) const = default;
};

// A calendar answer body: one JSON array of entries, white space around it and nothing else.
// Errors carry " at line L column C"; one bad entry fails the whole answer.
Result<std::vector<VantiroCalendarEvent>> read_calendar_events(std::string_view body);

}  // namespace vl::vantiro
