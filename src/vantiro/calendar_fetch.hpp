#pragma once
// The user's meetings from the scheduling service: the unified calendar, today's appointments
// with their fallbacks, the paginated appointment search, another person's calendar and the
// notetaker's upcoming meetings. Every call blocks until its requests (one after the other, each
// bounded by the client's time-out) have ended: run them away from the threads that answer
// commands. Answer bodies are logged by size only (they carry attendees' names and addresses).
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "vantiro/appointment.hpp"
#include "vantiro/calendar_event.hpp"
#include "vantiro/client.hpp"
#include "vantiro/notetaker.hpp"

namespace vl::vantiro {

struct SchedulerState;

// GET /calendar/events?start&end on the v4 base, in the service's order.
Result<std::vector<VantiroCalendarEvent>> fetch_calendar_events(const VantiroClient& client, const std::string& start,
                                                                const std::string& end);
// The first page (up to 200, by start) of /appointment/paginated; an undecodable body is an
// empty list, not an error.
Result<std::vector<VantiroAppointment>> fetch_appointments_paginated(const VantiroClient& client,
                                                                     const std::string& start, const std::string& end);
// /appointment/today in the computer's time zone, else today's paginated search; empty when
// both fail. Never fails.
std::vector<VantiroAppointment> fetch_todays_appointments(const VantiroClient& client);
// /notetaker/meetings/upcoming?days=N; 403 and 404 mean no coverage (an empty list). Entries
// that cannot be read are skipped with a warning.
Result<std::vector<NotetakerMeeting>> fetch_upcoming_notetaker_meetings(const VantiroClient& client, int days);
// Today's unified calendar, else today's appointments as events. Replaces the state's coverage
// when the notetaker list was read (kept otherwise), then its events. Never fails.
std::vector<VantiroCalendarEvent> fetch_todays_events(SchedulerState& state);
// The same with another client of the state's account (one that can be cancelled, say).
std::vector<VantiroCalendarEvent> fetch_todays_events(SchedulerState& state, const VantiroClient& client);

struct PersonEvents {
  std::string person_id;
  Result<std::vector<VantiroCalendarEvent>> events;
};
// The signed-in user's own unified calendar, or /calendar/v2/{person} on the root base.
PersonEvents fetch_person_events(const VantiroClient& client, const std::string& me_id, const std::string& person_id,
                                 const std::string& start, const std::string& end);

VantiroCalendarEvent appointment_to_calendar_event(const VantiroAppointment& appointment);
// None (logged at warning) when the value is no NotetakerMeeting.
std::optional<NotetakerMeeting> notetaker_meeting_from_value(const nlohmann::json& value);

}  // namespace vl::vantiro
