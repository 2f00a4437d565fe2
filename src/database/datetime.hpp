#pragma once
// DateTimeUtc: the time-stamp type of the row records, with its reading rules and the two text
// forms the repositories write.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::database {

struct DateTimeUtc {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 .. 999'999'999

  static DateTimeUtc now();
  static DateTimeUtc from_unix_seconds(std::int64_t seconds);
  // Julian day number: (day - 2440587.5) * 86400 seconds after the Unix epoch.
  static DateTimeUtc from_julian_day(double day);

  // RFC 3339 first, then "%F %T%.f", "%F %R", "%F %RZ", "%F %R%:z", "%F %T%.fZ", "%F %T%.f%:z"
  // and the same six with "T" between date and time; a time with an offset is converted to UTC,
  // one without is taken as UTC. Fails with "invalid datetime: <text>".
  static Result<DateTimeUtc> parse(std::string_view text);

  // "2025-01-02 03:04:05" with a fraction of 0, 3, 6 or 9 digits (as few as show it exactly).
  std::string to_plain() const;
  // "2025-01-02T03:04:05+00:00", same fraction rule.
  std::string to_rfc3339() const;

  auto operator<=>(const DateTimeUtc&) const = default;
};

}  // namespace vl::database
