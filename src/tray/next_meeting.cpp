#include "tray/next_meeting.hpp"

#include <algorithm>
#include <ctime>

#include "support/rfc3339.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::tray {
namespace {

using std::chrono::seconds;

constexpr std::size_t kMaxTitleChars = 48;

bool ongoing_at(const TrayMeeting& m, Instant now) { return m.start <= now && m.end >= now; }

std::optional<std::chrono::sys_days> local_date(Instant t, const LocalZone& zone) {
  const auto secs = std::chrono::floor<seconds>(t);
  auto offset = zone.offset_at(secs);
  if (!offset) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(secs + *offset);
}

}  // namespace

LocalZone system_local_zone() {
  return {[](std::chrono::sys_seconds t) -> std::optional<seconds> {
    const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm local{};
    if (!localtime_r(&tt, &local)) return std::nullopt;
    return seconds(local.tm_gmtoff);
  }};
}

LocalZone fixed_zone(seconds offset) {
  return {[offset](std::chrono::sys_seconds) -> std::optional<seconds> { return offset; }};
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  const auto t = parse_rfc3339_time(s);
  if (!t) return std::nullopt;
  return Instant(seconds(t->seconds)) + std::chrono::nanoseconds(t->nanos);
}

std::optional<std::size_t> pick_next_meeting(const std::vector<TrayMeeting>& meetings, Instant now) {
  std::optional<std::size_t> running;
  for (std::size_t i = 0; i < meetings.size(); ++i)
    if (ongoing_at(meetings[i], now) && (!running || meetings[i].start >= meetings[*running].start)) running = i;
  if (running) return running;
  std::optional<std::size_t> upcoming;
  for (std::size_t i = 0; i < meetings.size(); ++i)
    if (meetings[i].start > now && (!upcoming || meetings[i].start < meetings[*upcoming].start)) upcoming = i;
  return upcoming;
}

std::string display_meeting_title(std::string_view title) {
  const std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return "Meeting";
  if (text::char_count(trimmed) <= kMaxTitleChars) return std::string(trimmed);
  return std::string(text::truncate_chars(trimmed, kMaxTitleChars - 1)) + "\u2026";
}

std::optional<std::string> format_meeting_label(std::string_view title, Instant start, bool ongoing,
                                                const LocalZone& zone) {
  const auto secs = std::chrono::floor<seconds>(start);
  auto offset = zone.offset_at(secs);
  if (!offset) return std::nullopt;
  const auto local = secs + *offset;
  const auto day_time = std::chrono::hh_mm_ss(local - std::chrono::floor<std::chrono::days>(local));
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(day_time.hours().count()),
                static_cast<int>(day_time.minutes().count()));
  std::string label = std::string(clock) + " " + display_meeting_title(title);
  if (ongoing) label += " \u00B7 now";
  std::string escaped;
  for (char c : label) {
    escaped.push_back(c);
    if (c == '&') escaped.push_back('&');
  }
  return escaped;
}

std::optional<std::string> normalize_meeting_link(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  auto parsed = url::parse(text::trim(*link));
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  return parsed->text;
}

TrayStartNotesPayload start_notes_payload(const TrayMeeting& m) {
  return {m.title, m.event_key, m.appointment_id, m.start_time, m.end_time, m.attendee_names};
}

NextMeetingMenu next_meeting_menu_item(const std::vector<TrayMeeting>& meetings, Instant now, const LocalZone& zone) {
  const auto chosen = pick_next_meeting(meetings, now);
  if (!chosen) return {};
  const TrayMeeting& m = meetings[*chosen];
  const bool ongoing = ongoing_at(m, now);
  // A meeting whose start cannot be shown in local time is not offered.
  auto label = format_meeting_label(m.title, m.start, ongoing, zone);
  if (!label) return {};
  auto link = normalize_meeting_link(m.meeting_link);
  const bool window_open = m.start - seconds(600) <= now && m.end >= now;

  std::vector<const TrayMeeting*> later;
  const auto today = local_date(now, zone);
  for (std::size_t i = 0; i < meetings.size(); ++i) {
    const TrayMeeting& other = meetings[i];
    if (i == *chosen || other.start <= now || other.start < m.start) continue;
    if (!today || local_date(other.start, zone) != today) continue;
    later.push_back(&other);
  }
  std::stable_sort(later.begin(), later.end(), [](const TrayMeeting* a, const TrayMeeting* b) { return a->start < b->start; });

  NextMeetingMenu out;
  const bool joinable = link.has_value() || window_open;
  out.next = NextMeetingEntry{std::move(*label), start_notes_payload(m), std::move(link), joinable};
  for (const TrayMeeting* other : later) {
    if (out.later_labels.size() == 2) break;
    if (auto text = format_meeting_label(other->title, other->start, false, zone)) out.later_labels.push_back(*text);
  }
  return out;
}

NextMeetingMenu compute_next_meeting_menu(MeetingCalendar* calendar, Instant now, const LocalZone& zone) {
  std::vector<UpcomingMeeting> upcoming;
  if (calendar) {
    if (auto listed = calendar->upcoming_meetings(now)) upcoming = std::move(*listed);
  }
  for (auto& m : upcoming)
    if (m.meeting_link && text::trim(*m.meeting_link).empty()) m.meeting_link.reset();
  std::stable_sort(upcoming.begin(), upcoming.end(),
                   [](const UpcomingMeeting& a, const UpcomingMeeting& b) { return a.start_time < b.start_time; });
  std::vector<TrayMeeting> meetings;
  for (auto& m : upcoming) {
    auto start = parse_rfc3339(m.start_time);
    auto end = parse_rfc3339(m.end_time);
    if (!start || !end) continue;
    meetings.push_back({std::move(m.title), std::move(m.start_time), std::move(m.end_time), std::move(m.attendee_names),
                        std::move(m.event_key), std::move(m.appointment_id), std::move(m.meeting_link), *start, *end});
  }
  return next_meeting_menu_item(meetings, now, zone);
}

}  // namespace vl::tray
