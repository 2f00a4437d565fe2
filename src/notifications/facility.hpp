#pragma once
// The desktop's notification service as the notifications subsystem sees it: show a title and a
// body, staying for a time-out, with buttons whose clicks come back. The program's one talks to
// the session bus's notification daemon (desktop_notify_library.hpp); tests give their own.
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::notifications {

struct NoticeAction {
  std::string id;
  std::string label;
};

// Called with the id of the clicked button, on the service's own thread: it must not block.
using NoticeActionHandler = std::function<void(const std::string& action_id)>;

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
  // The same with buttons (shown by daemons that offer buttons at all); `on_action` receives the
  // clicked one's id. A service without buttons shows the notice alone.
  virtual Status show_with_actions(const SystemNotice& notice, std::vector<NoticeAction> actions,
                                   NoticeActionHandler on_action) {
    (void)actions;
    (void)on_action;
    return show(notice);
  }
  // Ends what the service runs; later notices fail. Idempotent.
  virtual void shutdown() {}
};

}  // namespace vl::notifications
