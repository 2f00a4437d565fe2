#pragma once
// RFC 3339 date-times with a required offset ("Z" or +hh:mm), read as UTC. A "T", "t" or blank
// separates date and time; fraction digits past the ninth are read and dropped; a second of 60
// (a leap second) counts as the first second of the next minute.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vl {

struct Rfc3339Time {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;    // 0 to 999,999,999
};

std::optional<Rfc3339Time> parse_rfc3339_time(std::string_view text);

}  // namespace vl
