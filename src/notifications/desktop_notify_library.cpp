/*
 * Loads the notification module when a notice first needs it and passes calls on to the service it
 * makes. Both ways of showing go through facility(), which loads, keeps and hands out that one
 * service under the mutex. After shutdown it hands out nothing, so a late notice cannot load the
 * module again.
 */
#include "notifications/desktop_notify_library.hpp"

#include "support/module_file.hpp"

namespace vl::notifications {
namespace {

constexpr std::string_view kWhat = "the notification service";

}  // namespace

std::filesystem::path desktop_notify_module_beside_executable() {
  return module_beside_executable(kDesktopNotifyModule);
}

DesktopNotifyLibrary::DesktopNotifyLibrary(std::filesystem::path module, std::chrono::milliseconds answer_limit,
                                           rt::Clock& clock)
    : module_(std::move(module)), answer_limit_(answer_limit), clock_(clock) {}

// The service goes; the module stays mapped (see handle_).
DesktopNotifyLibrary::~DesktopNotifyLibrary() {
  shutdown();
  facility_.reset();
}

// The returned pointer is borrowed; this object keeps the service. A failed load is not
// remembered, so the next notice tries again.
Result<NotificationFacility*> DesktopNotifyLibrary::facility() {
  std::lock_guard lock(mutex_);
  if (shut_) return fail("The notification service is shutting down");
  if (facility_) return facility_.get();
  auto opened = open_module(module_, kDesktopNotifyModule, kDesktopNotifyEntry, kWhat);
  if (!opened) return opened.error();
  std::unique_ptr<NotificationFacility> made(
      reinterpret_cast<DesktopNotifyEntry>(opened->entry)(answer_limit_.count(), &clock_, &rt::default_clock()));
  // Nothing made by the module is left to use its code, so it can be closed here, and handle_ is
  // set only on success.
  if (!made) {
    close_module(*opened);
    return module_failure(kWhat, module_, "the module made no notification service");
  }
  handle_ = opened->handle;
  facility_ = std::move(made);
  return facility_.get();
}

Status DesktopNotifyLibrary::show(const SystemNotice& notice) {
  auto service = facility();
  if (!service) return service.error();
  return (*service)->show(notice);
}

Status DesktopNotifyLibrary::show_with_actions(const SystemNotice& notice, std::vector<NoticeAction> actions,
                                               NoticeActionHandler on_action) {
  auto service = facility();
  if (!service) return service.error();
  return (*service)->show_with_actions(notice, std::move(actions), std::move(on_action));
}

void DesktopNotifyLibrary::shutdown() {
  // The copy keeps the service alive while it shuts down outside the lock, so other callers get
  // their refusal at once and do not wait for it.
  std::shared_ptr<NotificationFacility> service;
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    service = facility_;
  }
  if (service) service->shutdown();
}

}  // namespace vl::notifications
