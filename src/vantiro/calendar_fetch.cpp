/*
 * Fetches calendar events, appointments and notetaker coverage from the service. Each fetch sends
 * a request, checks transport, status and body in that order, then decodes. fetch_todays_events
 * joins them for the scheduler: it tries the unified calendar, falls back to appointments
 * converted into events, and stores the events and the covered appointment ids in SchedulerState.
 * The single fetches report most failures as errors, while the functions for today log them and
 * return what they have.
 */
#include "vantiro/calendar_fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "vantiro/local_time.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kClientTarget = "app_lib::vantiro::client";
constexpr const char* kSchedulerTarget = "app_lib::vantiro::scheduler";

using Appointments = std::vector<VantiroAppointment>;

// The first list present wins, even when empty: with "data": [] and a filled "appointments", the
// result is empty. A page with neither gives an empty list too.
Appointments page_list(PaginatedAppointments page) {
  if (page.data) return std::move(*page.data);
  if (page.appointments) return std::move(*page.appointments);
  return {};
}

// /appointment/today: an array, a page, or one appointment, the first form that reads.
std::optional<Appointments> read_today_body(std::string_view body) {
  if (auto list = read_appointments(body)) return std::move(*list);
  if (auto page = read_appointment_page(body)) return page_list(std::move(*page));
  if (auto one = read_appointment(body)) return Appointments{std::move(*one)};
  return std::nullopt;
}

// One attempt at /appointment/today; its error text is not logged by the caller.
Result<Appointments> today_attempt(const VantiroClient& client, const std::string& timezone) {
  auto answer = client.request("GET", "/appointment/today").add_query("timezone", timezone).send();
  if (!answer) return fail("Failed to fetch today's appointments: " + answer.error_text());
  // send() succeeds for any answer that arrived, so a refused request has to be caught by its
  // status. The answer's body goes to the log only; the error carries just the status.
  if (!answer->success()) {
    const std::string status = http::status_text(answer->status);
    log::warn(kClientTarget, "Failed to fetch today's appointments: {} - {}", status, answer->body_or_empty());
    return fail(fmt::format("Failed to fetch appointments ({})", status));
  }
  if (!answer->body) return fail("Failed to read appointment response body: " + answer->body.error_text());
  const std::string& body = *answer->body;
  log::info(kClientTarget, "Raw /today response size: {} bytes", body.size());
  if (auto list = read_today_body(body)) return std::move(*list);
  // An unreadable body counts as no appointments, which makes fetch_todays_appointments try the
  // paginated search.
  log::warn(kClientTarget, "Could not parse /today response ({} bytes)", body.size());
  return Appointments{};
}

// Relies on covers_appointment() being true only when appointmentId is set, as the id is
// dereferenced without another check. Being a set, it counts an appointment with two notetakers
// once.
std::set<std::string> covered_ids(const std::vector<NotetakerMeeting>& meetings) {
  std::set<std::string> out;
  for (const NotetakerMeeting& m : meetings)
    if (m.covers_appointment()) out.insert(*m.appointmentId);
  return out;
}

}  // namespace

Result<std::vector<VantiroCalendarEvent>> fetch_calendar_events(const VantiroClient& client, const std::string& start,
                                                                const std::string& end) {
  auto answer = client.request("GET", "/calendar/events").add_query("start", start).add_query("end", end).send();
  if (!answer) return fail("Failed to fetch calendar events: " + answer.error_text());
  if (!answer->success()) {
    const std::string status = http::status_text(answer->status);
    log::warn(kClientTarget, "Failed to fetch unified calendar events: {} - {}", status, answer->body_or_empty());
    return fail(fmt::format("Failed to fetch calendar events ({})", status));
  }
  // The status can be good and the body still fail to arrive, so body is a Result of its own and
  // must be checked before it is dereferenced.
  if (!answer->body) return fail("Failed to parse calendar events: " + answer->body.error_text());
  // One malformed entry fails the whole list, and callers then use their appointment fallback.
  auto events = read_calendar_events(*answer->body);
  if (!events) return fail("Failed to parse calendar events: " + events.error_text());
  log::info(kClientTarget, "Unified calendar returned {} events for {} .. {}", events->size(), start, end);
  return events;
}

Result<Appointments> fetch_appointments_paginated(const VantiroClient& client, const std::string& start,
                                                  const std::string& end) {
  log::info(kClientTarget, "Fetching paginated appointments for {} to {}", start, end);
  ServiceRequest request = client.request("GET", "/appointment/paginated");
  // Asks for page 0 with a page size of 200 and sends no request for later pages.
  request.add_query("page", "0").add_query("pageSize", "200").add_query("start", start).add_query("end", end);
  request.add_query("sortBy", "appointment.start").add_query("sortDirection", "ASC");
  auto answer = request.send();
  if (!answer) return fail("Failed to fetch paginated appointments: " + answer.error_text());
  if (!answer->success()) {
    const std::string status = http::status_text(answer->status);
    log::warn(kClientTarget, "Failed to fetch paginated appointments: {} - {}", status, answer->body_or_empty());
    return fail(fmt::format("Failed to fetch paginated appointments ({})", status));
  }
  if (!answer->body) return fail("Failed to read paginated response body: " + answer->body.error_text());
  const std::string& body = *answer->body;
  log::info(kClientTarget, "Raw paginated response size: {} bytes", body.size());
  // The page form is tried first, then a bare array. If neither reads, the result is an empty list
  // and not an error, so callers can't tell it from a range without appointments.
  if (auto page = read_appointment_page(body)) return page_list(std::move(*page));
  if (auto list = read_appointments(body)) return list;
  log::warn(kClientTarget, "Could not parse paginated response ({} bytes)", body.size());
  return Appointments{};
}

Appointments fetch_todays_appointments(const VantiroClient& client) {
  const std::string timezone = detect_timezone();
  log::info(kClientTarget, "Fetching today's appointments from vantiro (timezone: {})...", timezone);
  // value_or drops the error, so a failed request and a day without appointments look alike and
  // both lead to the fallback. An empty day therefore costs two requests.
  Appointments list = today_attempt(client, timezone).value_or(Appointments{});
  log::info(kClientTarget, "Primary /appointment/today returned {} appointments", list.size());
  if (list.empty()) {
    log::info(kClientTarget, "No results from /today, falling back to paginated endpoint with date filter...");
    // Zero days back and ahead: the range covers today alone, in local time.
    const auto [start, end] = local_day_range(0, 0);
    auto fallback = fetch_appointments_paginated(client, start, end);
    if (fallback) {
      log::info(kClientTarget, "Paginated fallback returned {} appointments", fallback->size());
      list = std::move(*fallback);
    } else {
      // list stays empty. This function has no way to report failure, so the log is the only trace
      // of it.
      log::warn(kClientTarget, "Paginated fallback also failed: {}", fallback.error_text());
    }
  }
  log::info(kClientTarget, "Returning {} total appointments for today", list.size());
  return list;
}

// Returns nothing for a record that doesn't read, so one bad meeting doesn't cost the others.
std::optional<NotetakerMeeting> notetaker_meeting_from_value(const nlohmann::json& value) {
  auto meeting = NotetakerMeeting::from_json(value);
  if (meeting) return std::move(*meeting);
  log::warn(kClientTarget, "Skipping unparseable notetaker meeting ({}): {}", meeting.error_text(),
            json::dump_compact(value));
  return std::nullopt;
}

Result<std::vector<NotetakerMeeting>> fetch_upcoming_notetaker_meetings(const VantiroClient& client, int days) {
  // days is an int and needs no escaping, so it can be written straight into the path.
  auto answer = client.request("GET", "/notetaker/meetings/upcoming?days=" + std::to_string(days)).send();
  if (!answer) return fail("Failed to fetch notetaker meetings: " + answer.error_text());
  // Must come before the success() check, which would turn these two into errors. As an empty list
  // they make fetch_todays_events store an empty coverage set, whereas an error leaves the earlier
  // set in place.
  if (answer->status == 403 || answer->status == 404) {
    log::debug(kClientTarget, "Notetaker upcoming endpoint unavailable ({}); treating as no coverage", answer->status);
    return std::vector<NotetakerMeeting>{};
  }
  if (!answer->success()) return fail(fmt::format("Failed to fetch notetaker meetings ({})", answer->status));
  if (!answer->body) return fail("Failed to parse notetaker meetings: " + answer->body.error_text());
  // Decoded as raw values first, so the body must be an array but each element may fail on its own
  // in notetaker_meeting_from_value.
  auto values = json::decode_text<std::vector<nlohmann::json>>(*answer->body);
  if (!values) return fail("Failed to parse notetaker meetings: " + values.error_text());
  std::vector<NotetakerMeeting> meetings;
  for (const nlohmann::json& value : *values)
    if (auto meeting = notetaker_meeting_from_value(value)) meetings.push_back(std::move(*meeting));
  log::debug(kClientTarget, "Notetaker reports {} upcoming meetings", meetings.size());
  return meetings;
}

std::vector<VantiroCalendarEvent> fetch_todays_events(SchedulerState& state) {
  return fetch_todays_events(state, state.client);
}

// Never fails: when both event sources fail, the result is an empty list. The client is a
// parameter of its own, so the requests need not go through state.client.
std::vector<VantiroCalendarEvent> fetch_todays_events(SchedulerState& state, const VantiroClient& client) {
  log::info(kClientTarget, "Fetching today's unified calendar events from vantiro...");
  const auto [start, end] = local_day_range(0, 0);
  std::vector<VantiroCalendarEvent> events;
  if (auto unified = fetch_calendar_events(client, start, end)) {
    events = std::move(*unified);
  } else {
    log::warn(kSchedulerTarget, "Unified calendar fetch failed, falling back to appointments: {}",
              unified.error_text());
    for (const VantiroAppointment& appointment : fetch_todays_appointments(client))
      events.push_back(appointment_to_calendar_event(appointment));
  }

  // Coverage is read whichever source the events came from, and its failure doesn't affect them.
  auto notetaker = fetch_upcoming_notetaker_meetings(client, 1);
  if (notetaker) {
    std::set<std::string> covered = covered_ids(*notetaker);
    if (!covered.empty())
      log::info(kSchedulerTarget, "{} upcoming meeting(s) already covered by a notetaker", covered.size());
    // An empty set is stored as well, so an appointment whose notetaker was removed no longer
    // counts as covered. The move has to follow the log line above, which still reads the size.
    state.covered_appointment_ids.set(std::move(covered));
  } else {
    // Nothing is written here: the ids from an earlier pass stay in force, so a passing failure
    // doesn't make covered meetings look uncovered.
    log::warn(kSchedulerTarget, "Could not read notetaker coverage ({}); auto-start unchanged", notetaker.error_text());
  }
  // Passed without a move, as the same list is returned below.
  state.events.set(events);
  return events;
}

// A failure is kept inside the result next to the person's id, so a caller asking for several
// people can still use the others' events.
PersonEvents fetch_person_events(const VantiroClient& client, const std::string& me_id, const std::string& person_id,
                                 const std::string& start, const std::string& end) {
  // The user's own events come from the unified calendar; other people's come from the per-person
  // address, whose answer wraps the list in an object.
  if (person_id == me_id) return {person_id, fetch_calendar_events(client, start, end)};
  auto answer =
      client.get_json<CalendarV2Response>("/calendar/v2/" + path_segment(person_id), {{"start", start}, {"end", end}});
  if (!answer) return {person_id, answer.error()};
  return {person_id, std::move(answer->events)};
}

// Gives an appointment the shape of a calendar event, so that later steps handle one type.
// meetingLink stays unset, as the appointment record has none.
VantiroCalendarEvent appointment_to_calendar_event(const VantiroAppointment& appointment) {
  VantiroCalendarEvent event;
  // The prefix marks the key as made from an appointment: id "a1" gives "appointment:a1".
  event.eventKey = "appointment:" + appointment.id;
  event.appointmentId = appointment.id;
  // The first title present is used, even an empty one: a title of "" stays "", while an absent
  // title with a meetingInfo name "Intro" gives "Intro". "Meeting" is used only when all three are
  // absent.
  if (appointment.title)
    event.title = *appointment.title;
  else if (appointment.meetingInfo && appointment.meetingInfo->name)
    event.title = *appointment.meetingInfo->name;
  else if (appointment.meetingType && appointment.meetingType->title)
    event.title = *appointment.meetingType->title;
  else
    event.title = "Meeting";
  // An event's start and end are plain strings, so a missing time becomes an empty text that
  // readers of the event must expect.
  event.start = appointment.start.value_or(std::string());
  event.end = appointment.end.value_or(std::string());
  event.attendees = appointment.attendees;
  event.origin = "local";
  event.allDay = false;
  event.isCancelled = appointment.isCancelled;
  return event;
}

}  // namespace vl::vantiro
