#pragma once
// The desktop notification service over libnotify: the session bus's org.freedesktop.Notifications
// daemon. Every libnotify call runs on one owned thread, so that a command never waits on an
// unresponsive daemon beyond `answer_limit`; a notice whose caller stopped waiting is not shown
// late. A notice with buttons is listened to on that thread until it is clicked or closed (at
// most 16 at once). Without a session bus or a daemon, show() answers libnotify's own error text.
// libnotify keeps process-wide state: the program makes one of these.
#include <chrono>
#include <memory>
#include <thread>

#include "notifications/facility.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace vl::notifications {

class LibnotifyFacility final : public NotificationFacility {
 public:
  // `poll_clock` times the looks at the daemon's answers while notices with buttons are shown.
  explicit LibnotifyFacility(std::chrono::milliseconds answer_limit = std::chrono::seconds(5),
                             rt::Clock& clock = rt::default_clock(), rt::Clock& poll_clock = rt::default_clock());
  // Like shutdown().
  ~LibnotifyFacility() override;
  LibnotifyFacility(const LibnotifyFacility&) = delete;
  LibnotifyFacility& operator=(const LibnotifyFacility&) = delete;

  Status show(const SystemNotice& notice) override;
  Status show_with_actions(const SystemNotice& notice, std::vector<NoticeAction> actions,
                           NoticeActionHandler on_action) override;

  struct Listened;

  // Refuses new notices, answers the queued ones as not shown and joins the thread (a call
  // already under way with a hung daemon ends at the bus's own time-out). Idempotent.
  void shutdown() override;

 private:
  struct Pending;
  struct Job {
    SystemNotice notice;
    std::vector<NoticeAction> actions;
    NoticeActionHandler on_action;
    std::shared_ptr<Pending> pending;
  };
  void run(std::stop_token stop);

  std::chrono::milliseconds answer_limit_;
  rt::Clock& clock_;
  rt::Clock& poll_clock_;
  rt::Channel<Job> jobs_;
  std::jthread worker_;
};

}  // namespace vl::notifications
