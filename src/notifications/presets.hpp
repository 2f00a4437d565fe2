#pragma once
// The notifications the application makes itself, all titled with the product name, and the
// filter that decides whether a notification may be shown.
#include <optional>
#include <string>

#include "notifications/records.hpp"

namespace vl::notifications {

inline constexpr const char* kProductTitle = "vantiro log";
inline constexpr const char* kRecordingStartedBody =
    "Recording has started. Please inform others in the meeting that you are recording.";
inline constexpr const char* kRecordingStartedForMeeting = "Recording started for meeting: ";
inline constexpr const char* kRecordingStoppedBody = "Recording has been stopped and saved";
inline constexpr const char* kRecordingStoppedFallbackBody = "Recording has stopped";
inline constexpr const char* kTestBody = "This is a test notification to verify the system is working correctly";

// Normal priority, the daemon's time-out, with sound, no actions, id or icon.
Notification new_app_notification(std::string body, NotificationType::Kind kind);
// High priority, 5 seconds.
Notification build_recording_started_notification(const std::optional<std::string>& meeting);
// Normal priority, 3 seconds.
Notification build_recording_stopped_notification();
// Normal priority, 5 seconds.
Notification build_test_notification();
// The started notification's body for the meeting name, if any.
std::string recording_started_body(const std::optional<std::string>& meeting);

// Whether `settings` let `notification` through: consent and the recorded permission first;
// while do-not-disturb is on (the user's switch, or the system's when it is respected) only a
// Critical notification goes on; then the kind's own switch (a Test has none).
bool passes_filter(const NotificationSettings& settings, const Notification& notification, bool system_dnd_active);

}  // namespace vl::notifications
