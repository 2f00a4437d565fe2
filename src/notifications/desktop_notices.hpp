#pragma once
// What the pages would say, said on the desktop while no page is open: the offer to record a call
// a meeting app started (with a "Record" button that starts the recording as the page's Record
// does) and why a recording ended by itself. It listens to the two events on the App and decides
// on a thread of its own, so an emitter never waits on the check or the daemon. The composition
// root fills the connections; shutdown() (also run by the destructor) stops listening and joins.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "notifications/facility.hpp"
#include "notifications/records.hpp"
#include "runtime/channel.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vl::notifications {

inline constexpr const char* kRecordAction = "record";

struct DesktopNoticeConnections {
  // Whether a page that shows these itself is open and can be seen.
  std::function<bool()> page_open;
  // Shows through the notification manager's filter; clicks on buttons go to the handler.
  std::function<Status(Notification, NoticeActionHandler)> show;
  // Whether a recording or a dictation runs now.
  std::function<bool()> busy;
  // Starts a recording on the preferred devices under that meeting name.
  std::function<Status(shell::App&, const std::string& meeting_name)> start_recording;
  // Brings the main window forward; unset without a window.
  std::function<void(shell::App&)> show_main_window;
};

// "Record this call?" with a "Record" button; the body names the app (and its browser).
Notification call_offer_notification(std::string_view app_name, bool browser);
// "Recording stopped" and why, from the `recording-auto-stopped` payload.
Notification auto_stop_notification(std::string_view reason, std::uint64_t silence_seconds);
// The meeting name a recording started from an offer gets: "Call in <app>".
std::string call_meeting_name(std::string_view app_name);

class DesktopNotices {
 public:
  explicit DesktopNotices(DesktopNoticeConnections connections);
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // Listens for "meeting-call-detected" and "recording-auto-stopped" on `app`, which must outlive
  // shutdown(). Later calls do nothing.
  void start(shell::App& app);
  void shutdown();

  const DesktopNoticeConnections& connections() const { return connections_; }

 private:
  void offer_call(const nlohmann::json& payload);
  void tell_auto_stop(const nlohmann::json& payload);
  void record_call(const std::string& app_name);
  bool page_open() const;
  void post(std::function<void()> job);

  DesktopNoticeConnections connections_;
  shell::App* app_ = nullptr;
  shell::App::ListenerId offer_listener_ = 0;
  shell::App::ListenerId stop_listener_ = 0;
  rt::Channel<std::function<void()>> jobs_;
  std::jthread worker_;
};

}  // namespace vl::notifications
