#pragma once
// Local days and the computer's time zone, from the C library's zone (TZ, else /etc/localtime),
// read afresh at each call. Safe from any thread while nobody changes TZ.
#include <chrono>
#include <string>
#include <utility>

#include "support/result.hpp"

namespace vl::vantiro {

// Local midnight of the day `days_back` before the local day of `now`, and 23:59:59 of the day
// `days_ahead` after it, as RFC 3339 texts with the local offset ("2025-03-14T00:00:00+00:00").
// A bound whose local time does not exist or exists twice (a daylight-saving change) is "".
std::pair<std::string, std::string> local_day_range(int days_back, int days_ahead,
                                                    std::chrono::system_clock::time_point now);
std::pair<std::string, std::string> local_day_range(int days_back, int days_ahead);

// The zone's IANA name, or an error text when none can be found.
Result<std::string> system_timezone();
// system_timezone(), else "UTC" after the warning "Could not detect timezone: {error}, falling
// back to UTC".
std::string detect_timezone();

}  // namespace vl::vantiro
