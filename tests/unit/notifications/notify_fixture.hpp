/*
 * Lets the notification tests run without a desktop or the user's own settings. A test writes
 * settings through ConfigFolder, passes source() and a FakeFacility to the code it tests, then
 * compares shown() and stored() with what it expects. Settings must be written before the manager
 * is made, since they are read then.
 */
#pragma once
// A stand-in for the desktop's notification service that keeps what it was asked to show, and a
// configuration folder of the test's own.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notifications/facility.hpp"
#include "notifications/manager.hpp"
#include "notifications/service.hpp"
#include "support/fs_util.hpp"
#include "support/test_env.hpp"

namespace vl::notifications::test {

class FakeFacility final : public NotificationFacility {
 public:
  // A refused notice is not recorded, so shown() lists only what was accepted.
  Status show(const SystemNotice& notice) override {
    std::lock_guard lock(mutex_);
    if (refusal_) return fail(*refusal_);
    shown_.push_back(notice);
    return ok();
  }
  // The refusal stays in force for every later show().
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  // Returns a copy made under the lock, so later notices do not appear in it.
  std::vector<SystemNotice> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<SystemNotice> shown_;
};

struct ConfigFolder {
  vl::test::TempDir root;
  std::filesystem::path folder = root / "config/vantiro log";
  std::filesystem::path file = folder / "notifications.json";

  // The path is captured by value, so the source does not depend on this object's lifetime.
  ConfigDirSource source() const {
    return [dir = folder]() -> Result<std::filesystem::path> { return dir; };
  }
  void write(const NotificationSettings& settings) const {
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(fs::write_file_atomic(file, settings_file_text(settings)).ok());
  }
  NotificationSettings stored() const {
    auto text = fs::read_file(file);
    EXPECT_TRUE(text.ok()) << text.error_text();
    auto settings = settings_from_text(text.ok() ? *text : "");
    EXPECT_TRUE(settings.ok()) << settings.error_text();
    return settings.ok() ? *settings : NotificationSettings{};
  }
};

// Consent and permission given, every switch on: what lets everything through.
inline NotificationSettings open_settings() {
  // Only the two recording switches set below are off by default.
  NotificationSettings s;
  s.consent_given = true;
  s.system_permission_granted = true;
  s.notification_preferences.show_recording_started = true;
  s.notification_preferences.show_recording_stopped = true;
  return s;
}

}  // namespace vl::notifications::test
