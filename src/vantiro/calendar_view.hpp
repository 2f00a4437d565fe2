#pragma once
// The calendar page's two views of the scheduling service: whose calendars the user may open, and
// the events of a chosen set of people merged into one list. Nothing is kept between calls. Both
// block until their requests have ended (each bounded by the client's time-out): run them away
// from the threads that answer commands.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/result.hpp"
#include "vantiro/calendar_event.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"

namespace vl::vantiro {

// Calendars fetched at the same time at most by one calendar_events call; a longer list waits
// its turn instead of starting a thread per person.
inline constexpr std::size_t kCalendarFetchThreads = 8;

// One attendee as the interface shows it; only written.
struct CalendarAttendeeView {
  std::string name;
  std::optional<std::string> email;

  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarAttendeeView&) const = default;
};

// One event as the interface shows it; only written, every key present (absent as null).
struct CalendarEventView {
  std::string eventKey;
  std::optional<std::string> appointmentId;
  std::string title;
  std::string start;
  std::string end;
  std::vector<CalendarAttendeeView> attendees;
  std::string origin;
  bool allDay = false;
  std::optional<std::string> meetingLink;
  // The person whose calendar held the event; null when only the user's own calendar is shown.
  std::optional<std::string> ownerUserId;
  std::optional<std::string> ownerName;

  nlohmann::ordered_json to_json() const;
  bool operator==(const CalendarEventView&) const = default;
};

// Whose calendar an event is shown under; both empty for the user's own single calendar.
struct CalendarOwner {
  std::optional<std::string> user_id;
  std::optional<std::string> name;
};

// Each attendee named by a non-blank full name, else the non-blank first and last names joined by
// a blank, else the e-mail text (even an empty one); an attendee with none of these is left out.
std::vector<CalendarAttendeeView> attendee_views(const std::optional<std::vector<AppointmentAttendee>>& attendees);
// None for a cancelled event. The key is the event's own, else "appointment:{id}", else
// "{origin}:{start}:{title}"; a blank meeting link is null.
std::optional<CalendarEventView> to_calendar_event_view(const VantiroCalendarEvent& event, const CalendarOwner& owner);
// Person id to name; a later person with the same id replaces the earlier name.
std::unordered_map<std::string, std::string> owner_names_by_id(
    const std::optional<std::vector<CalendarPerson>>& people);

// GET /scopes on the root base: the "user" group without the signed-in account (the client's user
// id), sorted stably by the full Unicode lower case of the names compared byte by byte. Fails with
// the client's text.
Result<CalendarScopes> calendar_scopes(const VantiroClient& client);

struct CalendarEventsQuery {
  // Passed to the service unchanged.
  std::string start;
  std::string end;
  // In order, duplicates included; empty means the signed-in user alone.
  std::vector<std::string> user_ids;
  // Where owner names come from.
  std::optional<std::vector<CalendarPerson>> people;
};

// One request per entry of `user_ids`, all in flight at once (the user's own through the unified
// calendar, others through the per-person calendar), merged in the order of `user_ids`: cancelled
// events dropped, an event key seen earlier dropped, the rest sorted stably by their start texts
// byte by byte. Events carry their owner when several calendars are shown or the calendar is not
// the user's own. A failed calendar is logged and skipped; only when no event is left does the
// first failure in list order become the error.
Result<std::vector<CalendarEventView>> calendar_events(const VantiroClient& client, const CalendarEventsQuery& query);

// The same with a client of the stored account; they fail first with the store's text or
// "Not connected to vantiro", and then nothing is sent.
Result<CalendarScopes> calendar_scopes(const CredentialStore& store);
Result<std::vector<CalendarEventView>> calendar_events(const CredentialStore& store, const CalendarEventsQuery& query);

}  // namespace vl::vantiro
