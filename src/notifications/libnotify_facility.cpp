#include "notifications/libnotify_facility.hpp"

#include <libnotify/notify.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

namespace vl::notifications {
namespace {

// libnotify sends it as the notifying application's name.
constexpr const char* kApplicationName = "vantiro log";

}  // namespace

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
    return fail(fmt::format("The notification service did not answer within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(answer_limit_).count()));
  }
  return pending->result;
}

void LibnotifyFacility::run(std::stop_token stop) {
  const bool initialised = notify_init(kApplicationName);
  while (auto job = jobs_.receive()) {
    Status result;
    {
      std::lock_guard lock(job->pending->mutex);
      if (job->pending->abandoned) continue;
    }
    if (stop.stop_requested()) {
      result = fail("The notification service is shutting down");
    } else if (!initialised) {
      result = fail("Could not start the notification library");
    } else {
      NotifyNotification* shown = notify_notification_new(job->notice.title.c_str(), job->notice.body.c_str(), nullptr);
      notify_notification_set_timeout(shown, job->notice.expire_timeout_ms);
      GError* error = nullptr;
      if (!notify_notification_show(shown, &error)) {
        result = fail(error && error->message ? error->message : "The notification service refused the notification");
      }
      if (error) g_error_free(error);
      g_object_unref(shown);
    }
    std::lock_guard lock(job->pending->mutex);
    job->pending->result = std::move(result);
    job->pending->done = true;
    job->pending->answered.notify_all();
  }
  if (initialised) notify_uninit();
}

}  // namespace vl::notifications
