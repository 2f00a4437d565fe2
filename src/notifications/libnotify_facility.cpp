/*
 * Shows notices through libnotify on one worker thread while the calling threads wait for its
 * answer. `show` queues a job with a shared Pending record and sleeps on that record; `run` takes
 * the job, shows the notice and writes the result back under the record's mutex. A caller that
 * waits past the limit marks the record abandoned and leaves with an error.
 */
#include "notifications/libnotify_facility.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vl::notifications {
namespace {

// libnotify sends it as the notifying application's name.
constexpr const char* kApplicationName = "vantiro log";

Status show_now(const SystemNotice& notice) {
  NotifyNotification* shown = notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
  notify_notification_set_timeout(shown, notice.expire_timeout_ms);
  GError* error = nullptr;
  Status result;
  if (!notify_notification_show(shown, &error))
    result = fail(error && error->message ? error->message : "The notification service refused the notification");
  if (error) g_error_free(error);
  g_object_unref(shown);
  return result;
}

}  // namespace

// Held by both the caller and the queued job, so it outlives a caller that gave up.
struct LibnotifyFacility::Pending {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool abandoned = false;
  Status result;
};

LibnotifyFacility::LibnotifyFacility(std::chrono::milliseconds answer_limit, rt::Clock& clock)
    : answer_limit_(answer_limit), clock_(clock), worker_([this](std::stop_token stop) { run(stop); }) {}

LibnotifyFacility::~LibnotifyFacility() { shutdown(); }

void LibnotifyFacility::shutdown() {
  // Stop is requested before the queue closes, so a job taken after this is answered with a
  // failure instead of being shown.
  worker_.request_stop();
  jobs_.close();
  if (worker_.joinable()) worker_.join();
}

Status LibnotifyFacility::show(const SystemNotice& notice) {
  auto pending = std::make_shared<Pending>();
  if (!jobs_.send(Job{notice, pending})) return fail("The notification service is shutting down");
  std::unique_lock lock(pending->mutex);
  if (!clock_.wait_until(lock, pending->answered, clock_.deadline_after(answer_limit_), [&] { return pending->done; })) {
    pending->abandoned = true;
    return fail("The desktop notification service did not answer in time");
  }
  return pending->result;
}

void LibnotifyFacility::run(std::stop_token stop) {
  // libnotify's state is the process's: it is set up at the first notice, so that a program (or
  // a test) that shows none never touches it.
  std::optional<bool> initialised;
  while (auto job = jobs_.receive()) {
    Status result;
    {
      std::lock_guard lock(job->pending->mutex);
      // The caller already has its time-out error, so a notice still queued then is dropped.
      if (job->pending->abandoned) continue;
    }
    if (!stop.stop_requested() && !initialised) initialised = notify_init(kApplicationName);
    // This test must come before `*initialised`, which is still empty when stop was requested
    // before the first notice.
    if (stop.stop_requested()) {
      result = fail("The notification service is shutting down");
    } else if (!*initialised) {
      result = fail("Could not start the notification library");
    } else {
      result = show_now(job->notice);
    }
    std::lock_guard lock(job->pending->mutex);
    job->pending->result = std::move(result);
    job->pending->done = true;
    job->pending->answered.notify_all();
  }
  if (initialised.value_or(false)) notify_uninit();
}

}  // namespace vl::notifications
