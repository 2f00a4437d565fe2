#include "tray/next_meeting.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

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

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Appends `part` with the bytes of `set`, controls, spaces and non-ASCII bytes percent-encoded.
void append_encoded(std::string& out, std::string_view part, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if (c <= 0x20 || c >= 0x7F || set.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A path of "/"-separated segments with "." and ".." (also written %2e) resolved, each segment
// percent-encoded as a URL path is.
std::string normalised_path(std::string_view path) {
  std::vector<std::string> kept;
  std::size_t start = 1;  // past the leading "/"
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::string lower = text::ascii_lower(segment);
    const bool last = slash == std::string_view::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (lower == "." || lower == "%2e") {
      if (last) kept.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, "\"#<>?`{}");
      kept.push_back(std::move(encoded));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : kept) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// The URL Standard's serialisation of an absolute https URL: tabs and line breaks dropped, the
// scheme and host in lower case, the default port left out, the path's dot segments resolved and
// what a URL cannot hold percent-encoded. Nothing for another scheme or a URL that does not parse.
std::optional<std::string> https_serialisation(std::string_view raw) {
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::size_t i = 0;
  if (input.empty() || !ascii_alpha(input[0])) return std::nullopt;
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i == input.size() || input[i] != ':' || text::ascii_lower(std::string_view(input).substr(0, i)) != "https")
    return std::nullopt;
  std::string rest = input.substr(i + 1);
  // A backslash is a slash before the query, and itself after it.
  std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.find_first_of("?#"), rest.size())), '\\', '/');
  rest.erase(0, rest.find_first_not_of('/'));
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = std::string_view(rest).substr(0, authority_end);
  std::string_view tail = std::string_view(rest).substr(authority_end);

  std::string out = "https://";
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";
    append_encoded(out, userinfo.substr(0, colon), kUserinfoSet);
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out += ':';
      append_encoded(out, userinfo.substr(colon + 1), kUserinfoSet);
    }
    if (!userinfo.empty()) out += '@';
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const auto close = host.rfind(']');
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  out += text::ascii_lower(host);
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
    const unsigned long number = std::stoul(std::string(port));
    if (number > 65535) return std::nullopt;
    if (number != 443) out += ":" + std::to_string(number);
  }

  const auto query_at = tail.find('?');
  const auto fragment_at = tail.find('#');
  const std::string_view path = tail.substr(0, std::min(query_at, fragment_at));
  out += normalised_path(path.empty() ? "/" : path);
  if (query_at != std::string_view::npos && query_at < fragment_at) {
    out += '?';
    append_encoded(out, tail.substr(query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos
                                                                                        : fragment_at - query_at - 1),
                   "\"#<>'");
  }
  if (fragment_at != std::string_view::npos) {
    out += '#';
    append_encoded(out, tail.substr(fragment_at + 1), "\"<>`");
  }
  // The host must be one the program can name to the browser.
  if (!url::parse(out)) return std::nullopt;
  return out;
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
  return https_serialisation(text::trim(*link));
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
