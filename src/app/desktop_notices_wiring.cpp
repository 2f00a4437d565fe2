/*
 * Joins the desktop notices to the rest of the program through a set of callbacks: whether a page
 * is open, whether a recording or a dictation runs, how to show a notice, start a recording and
 * bring up the window. connect_desktop_notices fills the set, builds the notices from it and
 * starts them. main_page_open finds out whether the window is shown by asking the main loop and
 * waiting a limited time for the answer.
 */
#include "app/desktop_notices_wiring.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "app/second_instance.hpp"
#include "dictation/state.hpp"
#include "notifications/desktop_notices.hpp"
#include "notifications/service.hpp"
#include "recording/recording_service.hpp"
#include "shell/window.hpp"

namespace vl::app {

bool main_page_open(shell::App& app, std::size_t main_streams, std::chrono::milliseconds limit) {
  if (main_streams == 0) return false;
  auto window = app.window("main");
  // Without a window of our own the pages are in a browser, out of our sight.
  if (!window) return true;
  // Shared by the waiting caller and the posted task, so an answer that comes after the limit
  // still writes to live memory.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> shown;
  };
  auto answer = std::make_shared<Answer>();
  app.post_to_main([answer, window] {
    const bool shown = window->is_visible();
    std::lock_guard lock(answer->mutex);
    answer->shown = shown;
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  // The predicate also catches an answer given before this wait began, whose notify nobody heard.
  answer->ready.wait_for(lock, limit, [&] { return answer->shown.has_value(); });
  return answer->shown.value_or(true);
}

Status connect_desktop_notices(Assembly& a, shell::App& app) {
  notifications::DesktopNoticeConnections c;
  c.page_open = [&a] { return a.page_open && a.page_open(); };
  // Tries the manager as it stands. When there is none yet, the first view ends with its block,
  // the manager is set up, and it is read once more.
  c.show = [service = a.notifications](notifications::Notification n,
                                       notifications::NoticeActionHandler on_action) -> Status {
    {
      auto view = service->read();
      if (view) return view->show_notification(std::move(n), std::move(on_action));
    }
    VL_TRY(service->initialize_manual());
    auto view = service->read();
    if (!view) return Status(fail("Notifications are not available"));
    return view->show_notification(std::move(n), std::move(on_action));
  };
  c.busy = [&a] {
    return (a.recording && a.recording->is_recording.load()) || (a.dictation_state && a.dictation_state->active());
  };
  // As the page's Record does: the preferred devices, the call's name.
  c.start_recording = [&a](shell::App& app, const std::string& meeting_name) -> Status {
    // Looked up when the recording is asked for, not while wiring, so the command may be bound
    // after this function has run.
    auto entry = a.commands.find("start_recording_with_devices_and_meeting");
    if (!entry) return fail("Recording is not available in this build");
    nlohmann::json args = nlohmann::json::object();
    args["micDeviceName"] = nullptr;
    args["systemDeviceName"] = nullptr;
    args["meetingName"] = meeting_name;
    CommandContext context(app, std::string(entry->name->name), std::move(args), "main");
    auto started = (*entry->fn)(context);
    if (!started) return started.error();
    return ok();
  };
  // The window, where there is one, opens on the recorder, as the page's Record leads there.
  c.show_main_window = [](shell::App& app) {
    if (!app.window("main")) return;
    app.post_to_main([&app] {
      show_main_window(app);
      if (auto window = app.window("main")) (void)window->eval("window.location.assign('/index.html')");
    });
  };
  a.desktop_notices = std::make_shared<notifications::DesktopNotices>(std::move(c));
  a.desktop_notices->start(app);
  return ok();
}

}  // namespace vl::app
