#pragma once
// The meeting part of the tray menu: the meeting the user is in or will be in next, whether to
// offer "Join and take notes", and up to two later meetings of the same day. The calendar comes
// from the meeting scheduler through MeetingCalendar; the rest is pure.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_menu.hpp"

namespace vl::tray {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A calendar event as the scheduler converts it for the tray (cancelled and all-day events and
// buffer entries already left out), with the event's raw meeting link.
struct UpcomingMeeting {
  std::string title;
  std::string start_time;  // RFC 3339
  std::string end_time;
  std::vector<std::string> attendee_names;
  std::string event_key;
  std::optional<std::string> appointment_id;
  std::optional<std::string> meeting_link;
};

// The scheduler's calendar of today. Implemented by the scheduling service; called from tasks.
class MeetingCalendar {
 public:
  virtual ~MeetingCalendar() = default;
  // The running scheduler's meetings converted at `now`, in the scheduler's order; nothing when
  // no scheduler runs.
  virtual std::optional<std::vector<UpcomingMeeting>> upcoming_meetings(Instant now) = 0;
};

struct TrayMeeting {
  std::string title;
  std::string start_time;
  std::string end_time;
  std::vector<std::string> attendee_names;
  std::string event_key;
  std::optional<std::string> appointment_id;
  std::optional<std::string> meeting_link;
  Instant start;
  Instant end;
};

// The local time zone's offset from UTC at an instant; nothing for an instant it cannot show.
struct LocalZone {
  std::function<std::optional<std::chrono::seconds>(std::chrono::sys_seconds)> offset_at;
};
LocalZone system_local_zone();
LocalZone fixed_zone(std::chrono::seconds offset);

// An RFC 3339 timestamp with any offset, as a UTC instant; nothing when it is not one.
std::optional<Instant> parse_rfc3339(std::string_view text);

std::optional<std::size_t> pick_next_meeting(const std::vector<TrayMeeting>& meetings, Instant now);
NextMeetingMenu next_meeting_menu_item(const std::vector<TrayMeeting>& meetings, Instant now, const LocalZone& zone);
// "HH:MM Title", " · now" while it runs, every "&" doubled; nothing when the start cannot be
// shown in local time.
std::optional<std::string> format_meeting_label(std::string_view title, Instant start, bool ongoing,
                                                const LocalZone& zone);
std::string display_meeting_title(std::string_view title);
std::optional<std::string> normalize_meeting_link(const std::optional<std::string>& link);
TrayStartNotesPayload start_notes_payload(const TrayMeeting& meeting);

// Reads the calendar (an empty result without one or while no scheduler runs), orders the
// meetings by start text, drops those whose times do not parse and computes the menu part.
NextMeetingMenu compute_next_meeting_menu(MeetingCalendar* calendar, Instant now, const LocalZone& zone);

}  // namespace vl::tray
