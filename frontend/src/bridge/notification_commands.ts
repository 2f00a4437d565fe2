// The notification commands the settings page calls, added to the bridge's table of command
// signatures.

type NoArgs = Record<string, never>;

// The per-kind switches and the reminder offsets (minutes before a meeting).
export interface NotificationPreferences {
  show_recording_started: boolean;
  show_recording_stopped: boolean;
  show_recording_paused: boolean;
  show_recording_resumed: boolean;
  show_transcription_complete: boolean;
  show_meeting_reminders: boolean;
  show_system_errors: boolean;
  meeting_reminder_minutes: number[];
}

// The whole of notifications.json; the back end wants every key.
export interface NotificationSettings {
  recording_notifications: boolean;
  time_based_reminders: boolean;
  meeting_reminders: boolean;
  respect_do_not_disturb: boolean;
  notification_sound: boolean;
  system_permission_granted: boolean;
  consent_given: boolean;
  manual_dnd_mode: boolean;
  notification_preferences: NotificationPreferences;
}

declare module "./commands" {
  interface Commands {
    is_notification_system_ready: { args: NoArgs; result: boolean };
    initialize_notification_manager_manual: { args: NoArgs; result: null };
    get_notification_settings: { args: NoArgs; result: NotificationSettings };
    set_notification_settings: { args: { settings: NotificationSettings }; result: null };
    set_notification_consent: { args: { consent: boolean }; result: null };
    set_manual_dnd: { args: { enabled: boolean }; result: null };
    request_notification_permission: { args: NoArgs; result: boolean };
    show_test_notification: { args: NoArgs; result: null };
  }
}
