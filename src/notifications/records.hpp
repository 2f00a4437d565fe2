#pragma once
// The notification records: the settings kept in notifications.json and exchanged with the
// interface, the notification the interface asks to show, and the statistics it reads. Readers
// follow the strict JSON rules of support/json.hpp (every field required but a notification's
// `id` and `icon`; the array form in declaration order); writers keep declaration order.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::notifications {

// The per-kind switches and the reminder offsets (minutes before a meeting, in the user's order).
struct NotificationPreferences {
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  std::vector<std::uint64_t> meeting_reminder_minutes{15, 5};

  static Result<NotificationPreferences> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const NotificationPreferences&) const = default;
};

// The whole content of notifications.json; a default-made record is the defaults.
// `recording_notifications`, `time_based_reminders`, `meeting_reminders`, `notification_sound`
// and the reminder list are kept and returned only: no decision reads them.
struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  bool system_permission_granted = false;
  bool consent_given = false;
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;

  static Result<NotificationSettings> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const NotificationSettings&) const = default;
};

// The file's layout: two-space indentation, one entry a line, no final line feed.
std::string settings_file_text(const NotificationSettings& settings);
// Reads the file's text; errors carry " at line L column C".
Result<NotificationSettings> settings_from_text(std::string_view text);

// The kind of a notification; `MeetingReminder` carries a number and `SystemError` a text.
struct NotificationType {
  enum class Kind : unsigned char {
    RecordingStarted,
    RecordingStopped,
    RecordingPaused,
    RecordingResumed,
    TranscriptionComplete,
    MeetingReminder,
    SystemError,
    Test,
  };
  Kind kind = Kind::Test;
  std::uint64_t minutes = 0;  // MeetingReminder only
  std::string error;          // SystemError only

  static Result<NotificationType> from_json(const nlohmann::json& value);
};

enum class NotificationPriority : unsigned char { Low, Normal, High, Critical };

// How long the notification stays: never expiring, a number of seconds, or the daemon's choice.
struct NotificationTimeout {
  enum class Kind : unsigned char { Never, Seconds, Default };
  Kind kind = Kind::Default;
  std::uint64_t seconds = 0;  // Seconds only

  static Result<NotificationTimeout> from_json(const nlohmann::json& value);
};

enum class NotificationActionType : unsigned char { Button, Reply };

struct NotificationAction {
  std::string id;
  std::string title;
  NotificationActionType action_type = NotificationActionType::Button;

  static Result<NotificationAction> from_json(const nlohmann::json& value);
};

struct Notification {
  std::optional<std::string> id;
  std::string title;
  std::string body;
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  NotificationTimeout timeout;
  std::optional<std::string> icon;
  bool sound = true;
  std::vector<NotificationAction> actions;

  static Result<Notification> from_json(const nlohmann::json& value);
};

struct NotificationStats {
  bool consent_given = false;
  bool system_permission_granted = false;
  bool manual_dnd_active = false;
  bool system_dnd_active = false;
  bool recording_notifications_enabled = false;
  bool meeting_reminders_enabled = false;

  // An object whose keys come out sorted by name.
  nlohmann::ordered_json to_json() const;
};

}  // namespace vl::notifications
