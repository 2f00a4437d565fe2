// The one symbol the notification module exports (see notifications/desktop_notify_library.hpp).
#include "desktop_notify/libnotify_facility.hpp"
#include "notifications/desktop_notify_library.hpp"

// Builds the facility behind a C-linkage name that can be looked up unmangled. The caller owns the
// result, and both clocks must outlive it, as it keeps references.
extern "C" __attribute__((visibility("default"))) vl::notifications::NotificationFacility*
vl_create_notification_facility(long long answer_limit_ms, vl::rt::Clock* clock, vl::rt::Clock* poll_clock) {
  if (!clock || !poll_clock) return nullptr;
  return new vl::notifications::LibnotifyFacility(std::chrono::milliseconds(answer_limit_ms), *clock, *poll_clock);
}
