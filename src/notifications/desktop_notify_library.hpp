#pragma once
// The desktop notification service as the program reaches it: a module of ours beside the
// executable, linked against libnotify, loaded with dlopen when the first notice is shown. A run
// that shows none maps none of libnotify's tree. The composition root makes one.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "notifications/facility.hpp"
#include "runtime/clock.hpp"

namespace vl::notifications {

// The module's file name beside the executable.
inline constexpr const char* kDesktopNotifyModule = "libvantiro_desktop_notify.so";
// The one symbol the module exports:
// `NotificationFacility* vl_create_notification_facility(long long answer_limit_ms, rt::Clock* clock,
// rt::Clock* poll_clock)`; the caller owns the result.
inline constexpr const char* kDesktopNotifyEntry = "vl_create_notification_facility";
using DesktopNotifyEntry = NotificationFacility* (*)(long long answer_limit_ms, rt::Clock* clock, rt::Clock* poll_clock);

// The module in the executable's folder; empty when that folder cannot be found.
std::filesystem::path desktop_notify_module_beside_executable();

class DesktopNotifyLibrary final : public NotificationFacility {
 public:
  // Loads `module` with the first notice; the service it makes never waits on the daemon for more
  // than `answer_limit`.
  explicit DesktopNotifyLibrary(std::filesystem::path module = desktop_notify_module_beside_executable(),
                                std::chrono::milliseconds answer_limit = std::chrono::seconds(5),
                                rt::Clock& clock = rt::default_clock());
  ~DesktopNotifyLibrary() override;
  DesktopNotifyLibrary(const DesktopNotifyLibrary&) = delete;
  DesktopNotifyLibrary& operator=(const DesktopNotifyLibrary&) = delete;

  // Forwarded to the module's service; a failed load ("Cannot load the notification service
  // ({path}): {reason}") is the answer otherwise, and a later notice tries again.
  Status show(const SystemNotice& notice) override;
  Status show_with_actions(const SystemNotice& notice, std::vector<NoticeAction> actions,
                           NoticeActionHandler on_action) override;
  // Ends the module's service if it was made; later notices fail and load nothing.
  void shutdown() override;

 private:
  Result<NotificationFacility*> facility();

  std::filesystem::path module_;
  std::chrono::milliseconds answer_limit_;
  rt::Clock& clock_;
  std::mutex mutex_;
  bool shut_ = false;
  // Never closed: libnotify and GLib give no promise that they unload cleanly.
  void* handle_ = nullptr;
  std::shared_ptr<NotificationFacility> facility_;
};

}  // namespace vl::notifications
