#pragma once
// The appointment picker's list: the account's appointments in a window of whole local days
// around today, from the unified calendar, else from the paginated appointment search. Blocks
// until its requests (one after the other, each bounded by the client's time-out) have ended:
// run it away from the threads that answer commands. Keeps nothing between calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/result.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/upcoming.hpp"

namespace vl::vantiro {

// Whole local days before and after today; absent ones are 30 back and 7 ahead, and each is
// limited to 0 .. 365.
struct PickerWindow {
  int days_back = 30;
  int days_ahead = 7;

  static PickerWindow from(std::optional<std::int64_t> days_back, std::optional<std::int64_t> days_ahead);
};

// The entries with an appointment id, stably sorted by start text byte by byte, none covered;
// `now` decides today and the minutes until each start. A failing unified calendar is logged and
// the appointment search asked instead; only the latter's failure is an error (its own text).
Result<std::vector<UpcomingMeeting>> appointments_in_range(const VantiroClient& client, PickerWindow window,
                                                           std::chrono::system_clock::time_point now);
// The same for the stored account at the current time; "Not connected to vantiro" without one.
Result<std::vector<UpcomingMeeting>> appointments_in_range(const CredentialStore& store, PickerWindow window);

}  // namespace vl::vantiro
