/*
 * Builds the application's own notifications and decides from the settings whether a notification
 * may be shown. The builders start from one common base and then override the priority or the
 * time-out. The filter is a pure function of its arguments, so the caller supplies the
 * do-not-disturb state and takes care of any locking.
 */
#include "notifications/presets.hpp"

namespace vl::notifications {

Notification new_app_notification(std::string body, NotificationType::Kind kind) {
  Notification n;
  n.title = kProductTitle;
  n.body = std::move(body);
  n.notification_type.kind = kind;
  n.priority = NotificationPriority::Normal;
  n.timeout = NotificationTimeout{NotificationTimeout::Kind::Default, 0};
  n.sound = true;
  return n;
}

std::string recording_started_body(const std::optional<std::string>& meeting) {
  // The explicit std::string gives both branches one type. A name that is present but empty still
  // picks the first branch, giving the prefix alone.
  return meeting ? kRecordingStartedForMeeting + *meeting : std::string(kRecordingStartedBody);
}

Notification build_recording_started_notification(const std::optional<std::string>& meeting) {
  Notification n = new_app_notification(recording_started_body(meeting), NotificationType::Kind::RecordingStarted);
  n.priority = NotificationPriority::High;
  n.timeout = NotificationTimeout{NotificationTimeout::Kind::Seconds, 5};
  return n;
}

Notification build_recording_stopped_notification() {
  Notification n = new_app_notification(kRecordingStoppedBody, NotificationType::Kind::RecordingStopped);
  n.timeout = NotificationTimeout{NotificationTimeout::Kind::Seconds, 3};
  return n;
}

Notification build_test_notification() {
  Notification n = new_app_notification(kTestBody, NotificationType::Kind::Test);
  n.timeout = NotificationTimeout{NotificationTimeout::Kind::Seconds, 5};
  return n;
}

bool passes_filter(const NotificationSettings& settings, const Notification& notification, bool system_dnd_active) {
  // Comes before the priority and the kind, so even a Critical or Test notification is refused
  // without consent.
  if (!settings.consent_given || !settings.system_permission_granted) return false;
  const bool dnd = settings.manual_dnd_mode || (settings.respect_do_not_disturb && system_dnd_active);
  // With the system's do-not-disturb on and respected, a High recording notice stops here, while a
  // Critical one goes on to its kind's switch and can still be refused there.
  if (dnd && notification.priority != NotificationPriority::Critical) return false;
  const NotificationPreferences& p = settings.notification_preferences;
  using Kind = NotificationType::Kind;
  switch (notification.notification_type.kind) {
    case Kind::RecordingStarted: return p.show_recording_started;
    case Kind::RecordingStopped: return p.show_recording_stopped;
    case Kind::RecordingPaused: return p.show_recording_paused;
    case Kind::RecordingResumed: return p.show_recording_resumed;
    case Kind::TranscriptionComplete: return p.show_transcription_complete;
    case Kind::MeetingReminder: return p.show_meeting_reminders;
    case Kind::SystemError: return p.show_system_errors;
    case Kind::Test: return true;
  }
  // Reached only by a kind outside the enumeration, which is refused.
  return false;
}

}  // namespace vl::notifications
