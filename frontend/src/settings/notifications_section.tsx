// Desktop notifications: the user's consent, do-not-disturb, which events notify, and a test.
// Every switch is stored as soon as it changes. Linux
// has no do-not-disturb state to read, so do-not-disturb is this switch of the user's own.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { NotificationPreferences, NotificationSettings } from "../bridge/notification_commands";
import "../bridge/notification_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { problemNotice } from "../ui/problem";
import { SaveMark, useAutosave } from "./autosave";

type Switch = Exclude<keyof NotificationPreferences, "meeting_reminder_minutes">;

const SWITCHES: { key: Switch; label: string }[] = [
  { key: "show_recording_started", label: "A recording starts" },
  { key: "show_recording_stopped", label: "A recording stops" },
  { key: "show_recording_paused", label: "A recording is paused" },
  { key: "show_recording_resumed", label: "A recording resumes" },
  { key: "show_transcription_complete", label: "A transcription is complete" },
  { key: "show_meeting_reminders", label: "A meeting is about to start" },
  { key: "show_system_errors", label: "Something goes wrong" },
];

// The manager is normally made at start-up; a page opened before that makes it itself.
async function readSettings(): Promise<NotificationSettings> {
  if (!(await invoke("is_notification_system_ready"))) await invoke("initialize_notification_manager_manual");
  return invoke("get_notification_settings");
}

export function NotificationsSection() {
  const [settings, setSettings] = useState<NotificationSettings | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    readSettings().then(setSettings, (error) =>
      setNotice({ kind: "error", text: "Could not read the notification settings: " + messageOf(error) }),
    );
  }, []);

  // Consent and do-not-disturb change only their own field here.
  const patch = (change: Partial<NotificationSettings>) => setSettings((s) => (s ? { ...s, ...change } : s));

  const run = async (work: () => Promise<void>, done?: string) => {
    setBusy(true);
    setNotice(null);
    try {
      await work();
      if (done) setNotice({ kind: "info", text: done });
    } catch (error) {
      setNotice(problemNotice("", messageOf(error)));
    } finally {
      setBusy(false);
    }
  };

  // Shown at once, and put back when the back end could not record it.
  const record = (field: "consent_given" | "manual_dnd_mode", value: boolean, work: () => Promise<void>) =>
    run(async () => {
      patch({ [field]: value });
      try {
        await work();
      } catch (error) {
        patch({ [field]: !value });
        throw error;
      }
    });

  const setConsent = (consent: boolean) =>
    record("consent_given", consent, async () => {
      await invoke("set_notification_consent", { consent });
      if (consent && !settings?.system_permission_granted) {
        patch({ system_permission_granted: await invoke("request_notification_permission") });
      }
    });

  const setDoNotDisturb = (enabled: boolean) =>
    record("manual_dnd_mode", enabled, async () => {
      await invoke("set_manual_dnd", { enabled });
    });

  // The back end takes the whole record: what this section does not show (the recorded
  // permission, the kept flags) goes back as the back end holds it now.
  const saver = useAutosave(async (preferences: NotificationSettings["notification_preferences"]) => {
    const current = await invoke("get_notification_settings");
    await invoke("set_notification_settings", { settings: { ...current, notification_preferences: preferences } });
  });

  const changeSwitch = (key: Switch, value: boolean) => {
    if (!settings) return;
    const preferences = { ...settings.notification_preferences, [key]: value };
    setSettings({ ...settings, notification_preferences: preferences });
    saver.now(preferences);
  };

  const test = () => void run(() => invoke("show_test_notification").then(() => undefined), "Test notification sent.");

  return (
    <section class="card" aria-labelledby="notifications-heading">
      <h2 id="notifications-heading">Notifications</h2>
      <SaveMark state={saver.state} />
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Notifications notice" />
      {settings === null ? (
        <p class="muted">Reading the notification settings{"\u2026"}</p>
      ) : (
        <form onSubmit={(e) => e.preventDefault()}>
          <fieldset class="switches">
            <legend>Desktop notifications</legend>
            <label class="check">
              <input type="checkbox" checked={settings.consent_given} disabled={busy}
                     onChange={(e) => void setConsent((e.currentTarget as HTMLInputElement).checked)} />
              Allow vantiro log to show notifications
            </label>
            <label class="check">
              <input type="checkbox" checked={settings.manual_dnd_mode} disabled={busy}
                     onChange={(e) => void setDoNotDisturb((e.currentTarget as HTMLInputElement).checked)} />
              Do not disturb: hold back all but critical notifications
            </label>
          </fieldset>
          <fieldset class="switches">
            <legend>Notify me when</legend>
            {SWITCHES.map((s) => (
              <label key={s.key} class="check">
                <input type="checkbox" checked={settings.notification_preferences[s.key]}
                       onChange={(e) => changeSwitch(s.key, (e.currentTarget as HTMLInputElement).checked)} />
                {s.label}
              </label>
            ))}
          </fieldset>
          <div class="controls">
            <button type="button" class="quiet" disabled={busy} onClick={test}>Send a test notification</button>
          </div>
        </form>
      )}
    </section>
  );
}
