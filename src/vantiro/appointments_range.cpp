/*
 * Builds the appointment picker's list. The requested days are limited first, then turned into a
 * start and end for the service, and the events found are converted, sorted and filtered.
 * Appointments from the fallback search are turned into calendar events, so both sources share the
 * same later steps.
 */
#include "vantiro/appointments_range.hpp"

#include <algorithm>

#include "support/log.hpp"
#include "vantiro/calendar_fetch.hpp"
#include "vantiro/local_time.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::commands";
constexpr std::int64_t kMaxDays = 365;

int limited(std::optional<std::int64_t> value, int fallback) {
  if (!value) return fallback;
  // Clamped while still 64 bits wide, so the cast to int can't overflow: 400 becomes 365 and -5
  // becomes 0.
  return static_cast<int>(std::clamp<std::int64_t>(*value, 0, kMaxDays));
}

}  // namespace

PickerWindow PickerWindow::from(std::optional<std::int64_t> days_back, std::optional<std::int64_t> days_ahead) {
  return {limited(days_back, 30), limited(days_ahead, 7)};
}

Result<std::vector<UpcomingMeeting>> appointments_in_range(const VantiroClient& client, PickerWindow window,
                                                           std::chrono::system_clock::time_point now) {
  const auto [start, end] = local_day_range(window.days_back, window.days_ahead, now);
  std::vector<VantiroCalendarEvent> events;
  // calendar stays in scope in the else branch, which logs its error.
  if (auto calendar = fetch_calendar_events(client, start, end)) {
    events = std::move(*calendar);
  } else {
    log::warn(kTarget, "Unified calendar fetch failed for picker window, falling back to appointments: {}",
              calendar.error_text());
    auto appointments = fetch_appointments_paginated(client, start, end);
    if (!appointments) return appointments.error();
    for (const auto& appointment : *appointments) events.push_back(appointment_to_calendar_event(appointment));
  }

  // One instant serves all entries, so their relative times agree with each other.
  const EventInstant at = EventInstant::from(now);
  std::vector<UpcomingMeeting> entries;
  for (const auto& event : events) {
    // An event that yields no entry is left out without an error.
    if (auto entry = to_upcoming_meeting(event, at)) entries.push_back(std::move(*entry));
  }
  // Compares texts, not instants: "2024-05-01T08:30:00+00:00" comes before
  // "2024-05-01T09:00:00+02:00", although the second is the earlier moment.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const UpcomingMeeting& a, const UpcomingMeeting& b) { return a.startTime < b.startTime; });
  // Drops calendar entries that belong to no appointment. Those from the fallback always carry an
  // id.
  std::erase_if(entries, [](const UpcomingMeeting& entry) { return !entry.appointmentId; });
  log::info(kTarget, "Picker window {}d back / {}d ahead: {} appointment(s)", window.days_back, window.days_ahead,
            entries.size());
  return entries;
}

Result<std::vector<UpcomingMeeting>> appointments_in_range(const CredentialStore& store, PickerWindow window) {
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return appointments_in_range(*client, window, std::chrono::system_clock::now());
}

}  // namespace vl::vantiro
