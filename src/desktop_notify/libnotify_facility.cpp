#include "desktop_notify/libnotify_facility.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

namespace vl::notifications {
namespace {

// libnotify sends it as the notifying application's name.
constexpr const char* kApplicationName = "vantiro log";
// While a notice with buttons is on screen, the daemon's answers are looked at this often.
constexpr auto kAnswerPoll = std::chrono::milliseconds(100);
// Notices with buttons listened to at once; the oldest is let go past it.
constexpr std::size_t kMaxListened = 16;

}  // namespace

// A notice with buttons, kept until the daemon says it was clicked or closed.
struct LibnotifyFacility::Listened {
  NotifyNotification* shown = nullptr;
  NoticeActionHandler on_action;
  bool over = false;

  ~Listened() {
    if (shown) {
      g_signal_handlers_disconnect_by_data(shown, this);
      g_object_unref(shown);
    }
  }
};

namespace {

void on_clicked(NotifyNotification*, char* action, gpointer data) {
  auto* listened = static_cast<LibnotifyFacility::Listened*>(data);
  if (listened->over) return;
  listened->over = true;
  if (listened->on_action && action) listened->on_action(action);
}

void on_closed(NotifyNotification*, gpointer data) { static_cast<LibnotifyFacility::Listened*>(data)->over = true; }

// The notice as libnotify shows it; with buttons, `listened` receives its clicks from now on.
Status show_now(const SystemNotice& notice, const std::vector<NoticeAction>& actions,
                const NoticeActionHandler& on_action,
                std::list<std::unique_ptr<LibnotifyFacility::Listened>>& listened) {
  NotifyNotification* shown = notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
  notify_notification_set_timeout(shown, notice.expire_timeout_ms);
  std::unique_ptr<LibnotifyFacility::Listened> entry;
  if (on_action && !actions.empty()) {
    entry = std::make_unique<LibnotifyFacility::Listened>();
    entry->on_action = on_action;
    for (const NoticeAction& action : actions)
      notify_notification_add_action(shown, action.id.c_str(), action.label.c_str(), on_clicked, entry.get(), nullptr);
    g_signal_connect(shown, "closed", G_CALLBACK(on_closed), entry.get());
  }
  GError* error = nullptr;
  Status result;
  if (!notify_notification_show(shown, &error))
    result = fail(error && error->message ? error->message : "The notification service refused the notification");
  if (error) g_error_free(error);
  if (entry && result) {
    entry->shown = shown;
    listened.push_back(std::move(entry));
    if (listened.size() > kMaxListened) listened.pop_front();
  } else {
    if (entry) g_signal_handlers_disconnect_by_data(shown, entry.get());
    g_object_unref(shown);
  }
  return result;
}

}  // namespace

struct LibnotifyFacility::Pending {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool abandoned = false;
  Status result;
};

LibnotifyFacility::LibnotifyFacility(std::chrono::milliseconds answer_limit, rt::Clock& clock, rt::Clock& poll_clock)
    : answer_limit_(answer_limit), clock_(clock), poll_clock_(poll_clock), worker_([this](std::stop_token stop) { run(stop); }) {}

LibnotifyFacility::~LibnotifyFacility() { shutdown(); }

void LibnotifyFacility::shutdown() {
  worker_.request_stop();
  jobs_.close();
  if (worker_.joinable()) worker_.join();
}

Status LibnotifyFacility::show(const SystemNotice& notice) { return show_with_actions(notice, {}, {}); }

Status LibnotifyFacility::show_with_actions(const SystemNotice& notice, std::vector<NoticeAction> actions,
                                            NoticeActionHandler on_action) {
  auto pending = std::make_shared<Pending>();
  if (!jobs_.send(Job{notice, std::move(actions), std::move(on_action), pending}))
    return fail("The notification service is shutting down");
  std::unique_lock lock(pending->mutex);
  if (!clock_.wait_until(lock, pending->answered, clock_.deadline_after(answer_limit_), [&] { return pending->done; })) {
    pending->abandoned = true;
    return fail("The desktop notification service did not answer in time");
  }
  return pending->result;
}

void LibnotifyFacility::run(std::stop_token stop) {
  // The daemon's answers about clicks come to the context this thread owns.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::list<std::unique_ptr<Listened>> listened;
  auto take_answers = [&] {
    while (g_main_context_iteration(context, FALSE)) {
    }
    listened.remove_if([](const std::unique_ptr<Listened>& l) { return l->over; });
  };
  // libnotify's state is the process's: it is set up at the first notice, so that a program (or
  // a test) that shows none never touches it.
  std::optional<bool> initialised;
  for (;;) {
    std::optional<Job> job;
    if (listened.empty()) {
      job = jobs_.receive();
      if (!job) break;
    } else {
      auto got = jobs_.receive_for(kAnswerPoll, poll_clock_);
      take_answers();
      if (got.closed()) break;
      if (!got) continue;
      job = std::move(got.value);
    }
    Status result;
    {
      std::lock_guard lock(job->pending->mutex);
      if (job->pending->abandoned) continue;
    }
    if (!stop.stop_requested() && !initialised) initialised = notify_init(kApplicationName);
    if (stop.stop_requested()) {
      result = fail("The notification service is shutting down");
    } else if (!*initialised) {
      result = fail("Could not start the notification library");
    } else {
      result = show_now(job->notice, job->actions, job->on_action, listened);
    }
    std::lock_guard lock(job->pending->mutex);
    job->pending->result = std::move(result);
    job->pending->done = true;
    job->pending->answered.notify_all();
  }
  listened.clear();
  if (initialised.value_or(false)) notify_uninit();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace vl::notifications
