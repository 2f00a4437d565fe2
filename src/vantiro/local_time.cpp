/*
 * Turns a range of days around an instant into two RFC 3339 bounds, and finds the name of the
 * computer's time zone. Each bound takes two steps: the date is settled at noon, then the wanted
 * wall-clock time is converted and kept only when exactly one instant matches it. The zone name is
 * sought in TZ, then the /etc/localtime link, then /etc/timezone; a TZ file path outside a
 * zoneinfo folder ends the search with an error.
 */
#include "vantiro/local_time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::vantiro {
namespace {

bool same_local_time(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The instant of that local time with its offset, when exactly one instant has it.
std::string rfc3339_local(std::tm wanted) {
  std::optional<std::time_t> found;
  std::tm found_tm{};
  // mktime shifts a local time that does not exist or has the wrong daylight flag instead of
  // failing, so each result is converted back and must show the same clock and flag. In a spring
  // gap neither attempt passes; in an autumn overlap both do, with different instants.
  for (int dst : {0, 1}) {
    std::tm attempt = wanted;
    attempt.tm_isdst = dst;
    const std::time_t t = std::mktime(&attempt);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back) || !same_local_time(back, wanted) || back.tm_isdst != dst) continue;
    if (found && *found != t) return {};  // twice: ambiguous
    found = t;
    found_tm = back;
  }
  if (!found) return {};
  // Seconds east of UTC. The sign is printed separately so that the division sees a positive
  // number: -12600 gives 210 minutes, written "-03:30".
  const long offset = found_tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", found_tm.tm_year + 1900, found_tm.tm_mon + 1,
                     found_tm.tm_mday, found_tm.tm_hour, found_tm.tm_min, found_tm.tm_sec, offset < 0 ? '-' : '+',
                     minutes / 60, minutes % 60);
}

std::tm day_at(const std::tm& today, int day_offset, int hour, int minute, int second) {
  std::tm day{};
  day.tm_year = today.tm_year;
  day.tm_mon = today.tm_mon;
  // May leave the month's range; mktime below carries it over, so 1 March with offset -1 is day 0
  // and becomes the last day of February.
  day.tm_mday = today.tm_mday + day_offset;
  day.tm_hour = 12;  // normalises the date away from any change of offset
  day.tm_isdst = -1;
  std::mktime(&day);
  std::tm out{};
  out.tm_year = day.tm_year;
  out.tm_mon = day.tm_mon;
  out.tm_mday = day.tm_mday;
  out.tm_hour = hour;
  out.tm_min = minute;
  out.tm_sec = second;
  return out;
}

// "Europe/Berlin" from ".../zoneinfo/Europe/Berlin"; none when the path has no zoneinfo part.
std::optional<std::string> zone_from_path(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kMarker.size());
  for (std::string_view prefix : {"posix/", "right/"})
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::pair<std::string, std::string> local_day_range(int days_back, int days_ahead,
                                                    std::chrono::system_clock::time_point now) {
  // localtime_r need not reread TZ by itself, so this picks up a changed zone.
  tzset();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&t, &today);
  return {rfc3339_local(day_at(today, -days_back, 0, 0, 0)), rfc3339_local(day_at(today, days_ahead, 23, 59, 59))};
}

std::pair<std::string, std::string> local_day_range(int days_back, int days_ahead) {
  return local_day_range(days_back, days_ahead, std::chrono::system_clock::now());
}

Result<std::string> system_timezone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view value = tz;
    if (value.starts_with(':')) value.remove_prefix(1);
    if (value.starts_with('/')) {
      if (auto name = zone_from_path(value)) return *name;
      return fail(fmt::format("TZ names the file {}, which is not in a zoneinfo folder", value));
    }
    // A TZ of ":" alone is empty by now and falls through to the system files.
    if (!value.empty()) return std::string(value);
  }
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto name = zone_from_path(link.string())) return *name;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line) && !text::trim(line).empty()) return std::string(text::trim(line));
  return fail("neither TZ, /etc/localtime nor /etc/timezone names a time zone");
}

std::string detect_timezone() {
  auto zone = system_timezone();
  if (zone) return *zone;
  log::warn("app_lib::vantiro::client", "Could not detect timezone: {}, falling back to UTC", zone.error_text());
  return "UTC";
}

}  // namespace vl::vantiro
