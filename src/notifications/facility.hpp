#pragma once
// The desktop's notification service as the notifications subsystem sees it: show a title and a
// body, staying for a time-out. The program's one talks to the session bus's notification daemon
// (libnotify_facility.hpp); tests give their own.
#include <string>

#include "support/result.hpp"

namespace vl::notifications {

struct SystemNotice {
  std::string title;
  std::string body;
  // Milliseconds on screen: -1 leaves it to the daemon, 0 keeps it until dismissed.
  int expire_timeout_ms = -1;
};

class NotificationFacility {
 public:
  virtual ~NotificationFacility() = default;
  // Shows the notice; the error is the desktop's own text. Safe from any thread, and never waits
  // on an unresponsive daemon for more than a few seconds.
  virtual Status show(const SystemNotice& notice) = 0;
  // Ends what the service runs; later notices fail. Idempotent.
  virtual void shutdown() {}
};

}  // namespace vl::notifications
