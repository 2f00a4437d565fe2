#pragma once
// The tray icon "main-tray": its menu, rebuilt from the recording state, the model readiness and
// the next meeting, and the actions of its items. The services it drives are reached through
// TrayConnections, which the composition root fills; an empty connection is skipped with a log
// line. The icon is created on the main thread and only touched there; the rest is safe from any
// thread. shutdown() (also run by the destructor) stops and joins the refresh thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.hpp"
#include "shell/tray_icon.hpp"
#include "support/result.hpp"
#include "tray/next_meeting.hpp"
#include "tray/tray_menu.hpp"

namespace vl::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTooltip = "vantiro log";
inline constexpr std::string_view kListeningTooltip = "vantiro log \u2014 listening";

struct TrayConnections {
  // The recorder's flag and the running recording's pause flag.
  std::function<bool()> recording_active;
  std::function<bool()> recording_paused;
  // Whether the user has finished onboarding, and whether a Parakeet model is available.
  std::function<Result<bool>()> onboarding_completed;
  std::function<Result<bool>()> parakeet_has_available_models;
  // The scheduling service's calendar; without it the menu has no meeting lines.
  std::shared_ptr<MeetingCalendar> calendar;
  std::function<Status(shell::App&)> pause_recording;
  std::function<Status(shell::App&)> resume_recording;
  // The whole stop sequence; `source` names the caller in its log lines.
  std::function<Status(shell::App&, std::string_view source)> stop_recording;
  std::function<Status(const std::string& url)> open_external_url;
  std::function<Status(shell::App&)> dictation_toggle;
  std::function<Status(shell::App&)> paste_last_dictation;
  // Restores, shows and focuses the main window.
  std::function<void(shell::App&)> show_main_window;
  // Starts a task on the shared runtime.
  std::function<bool(std::function<void()>)> spawn;
};

using TrayIconFactory =
    std::function<Result<std::shared_ptr<shell::TrayIcon>>(const shell::TrayIconOptions&, shell::MenuClickHandler)>;

struct TrayTimings {
  std::chrono::milliseconds refresh_period{30000};
  std::chrono::milliseconds update_delay{100};
};

class TrayService {
 public:
  explicit TrayService(TrayConnections connections, LocalZone zone = system_local_zone(), TrayTimings timings = {});
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  const TrayConnections& connections() const { return connections_; }

  // Main thread. Creates the icon with the Stopped menu, schedules a full update and, the first
  // time only, listens for "vantiro-appointments-updated" and starts the refresh loop. Fails with
  // the factory's error, leaving no listener and no loop.
  Status create_system_tray(shell::App& app, const TrayIconFactory& factory);

  // Computes everything afresh and installs the new menu; waits for the answers it needs.
  void update_tray_menu(shell::App& app);
  // The menu for a change under way, from the cached meetings, without the download line.
  void set_tray_intermediate_state(shell::App& app, TrayRecordingState state);
  // A full update about 100 ms later, on the tray's own thread.
  void schedule_tray_menu_update(shell::App& app);
  // Main thread: the action of a clicked item; unknown ids are ignored.
  void handle_tray_menu_event(shell::App& app, const std::string& id);
  void set_tray_dictation_tooltip(shell::App& app, bool listening);

  NextMeetingMenu current_next_meeting_menu() const;
  TrayRecordingState get_current_recording_state() const;
  bool has_icon() const;

  void shutdown();

 private:
  void install_menu(shell::App& app, shell::MenuModel menu, bool intermediate);
  void refresh_loop(std::stop_token stop, shell::App& app);
  void refresh_tick(shell::App& app);
  void spawn(std::function<void()> task);
  // Runs the stop sequence for `source` ("Tray", "Tray toggle"); a failure is logged.
  void stop_recording(shell::App& app, std::string_view source);
  void toggle_recording(shell::App& app);
  void join_meeting(shell::App& app);
  void show_main_window(shell::App& app);
  NextMeetingMenu compute_meetings() const;

  TrayConnections connections_;
  LocalZone zone_;
  TrayTimings timings_;

  mutable std::mutex cache_mutex_;
  std::optional<NextMeetingMenu> cache_;

  mutable std::mutex icon_mutex_;
  std::shared_ptr<shell::TrayIcon> icon_;  // touched on the main thread only; the pointer under the lock

  std::mutex loop_mutex_;
  std::condition_variable_any wake_;
  std::deque<std::chrono::steady_clock::time_point> due_updates_;  // under loop_mutex_
  bool listeners_installed_ = false;                               // under loop_mutex_
  shell::App* listening_app_ = nullptr;
  shell::App::ListenerId appointments_listener_ = 0;
  std::jthread loop_;
};

}  // namespace vl::tray
