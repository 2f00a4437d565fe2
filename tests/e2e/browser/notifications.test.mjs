// Notifications in a real browser against a real vantiro_log whose session bus has the
// notification daemon stand-in: consent, do-not-disturb and the switches are set on the settings
// page and kept in notifications.json, the test button reaches the daemon, and a recording's start
// and stop reach it with their title, body and time-out, but not under do-not-disturb.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";
import { openSettingsView } from "./settings_view.mjs";
import { NotificationDaemon } from "./notification_daemon.mjs";
import { screenshots } from "./screens.mjs";

const cloud = new CloudTranscriptionFake("notified");
let daemon;
let app;
let context;

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await cloud.start();
  app = new RunningApp();
  daemon = new NotificationDaemon(app.folder("bus"));
  await daemon.start();
  app.extraEnv = daemon.env;
  await app.start();
  await app.initializeDatabase();
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
          "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  daemon?.stop();
  await cloud.stop();
});

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
const section = (page) => page.getByRole("region", { name: "Notifications" });
// Other sections' refused calls (422) are theirs to test.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
const stored = () => JSON.parse(readFileSync(join(app.root, "config", "vantiro log", "notifications.json"), "utf8"));

async function record(meetingName) {
  const started = await app.call("start_recording", { micDeviceName: "VirtualMic (input)", systemDeviceName: "MeetSink (output)",
                                                  meetingName });
  assert.equal(started.status, 200, JSON.stringify(started.body) + "\n" + app.log);
  const stopped = await app.call("stop_recording", { args: { save_path: join(app.root, "saved", "meeting.mp4") } });
  assert.equal(stopped.status, 200, JSON.stringify(stopped.body) + "\n" + app.log);
}

test("consent, do-not-disturb and the switches are kept, and the test notification reaches the daemon", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Notifications");
    const notifications = section(page);
    const consent = notifications.getByRole("checkbox", { name: "Allow vantiro log to show notifications" });
    await consent.waitFor();
    await eventually(async () => assert.equal(await consent.isChecked(), false, "a first start leaves consent to the user"));
    await app.waitForLog(/Notification system initialized with default permissions/);

    await consent.check();
    await page.waitForFunction(() => !document.querySelector("#notifications-heading ~ form input:disabled"));
    await notifications.getByRole("checkbox", { name: "A recording starts" }).check();
    await notifications.getByRole("checkbox", { name: "A recording stops" }).check();
    await notifications.getByRole("checkbox", { name: "Something goes wrong" }).uncheck();
    // Each switch is stored as it changes: no Save button, a quiet mark once the last one is kept.
    await eventually(async () => assert.equal(await notifications.getByRole("button", { name: /^Save/ }).count(), 0));
    await notifications.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved" }).waitFor();

    const before = daemon.calls().length;
    await notifications.getByRole("button", { name: "Send a test notification" }).click();
    await notifications.getByRole("status", { name: "Notifications notice" })
      .filter({ hasText: "Test notification sent." }).waitFor();
    const calls = await daemon.waitForCalls(before + 1);
    assert.deepEqual(calls.at(-1), { title: "vantiro log",
                                     body: "This is a test notification to verify the system is working correctly",
                                     timeout: 5000 });

    await page.reload();
    await consent.waitFor();
    await eventually(async () => assert.equal(await consent.isChecked(), true));
    await eventually(async () =>
      assert.equal(await notifications.getByRole("checkbox", { name: "A recording stops" }).isChecked(), true));
    await eventually(async () =>
      assert.equal(await notifications.getByRole("checkbox", { name: "A recording starts" }).isChecked(), true));
    await eventually(async () =>
      assert.equal(await notifications.getByRole("checkbox", { name: "Something goes wrong" }).isChecked(), false));
    const file = stored();
    assert.deepEqual([file.consent_given, file.system_permission_granted, file.notification_preferences.show_recording_stopped,
                      file.notification_preferences.show_system_errors], [true, true, true, false]);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const shot = screenshotPath("settings-notifications-" + scheme + ".png");
      if (shot) await notifications.screenshot({ path: shot });
    }
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("a recording's start and stop reach the daemon, and do-not-disturb holds them back", async () => {
  const before = daemon.calls().length;
  await record("Standup");
  const calls = await daemon.waitForCalls(before + 2);
  assert.deepEqual(calls.slice(before), [
    { title: "vantiro log", body: "Recording started for meeting: Standup", timeout: 5000 },
    { title: "vantiro log", body: "Recording has been stopped and saved", timeout: 3000 },
  ]);

  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Notifications");
    const dnd = section(page).getByRole("checkbox", { name: "Do not disturb: hold back all but critical notifications" });
    await dnd.waitFor();
    await dnd.check();
    await page.waitForFunction(() => !document.querySelector("#notifications-heading ~ form input:disabled"));
    assert.equal(stored().manual_dnd_mode, true);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
  await record("Quiet hour");
  await app.waitForLog(/Skipping notification due to settings: vantiro log[\s\S]*Skipping notification due to settings: vantiro log/);
  assert.equal(daemon.calls().length, before + 2);
});

test("without a desktop, the test notification says plainly that none can be shown, the bus's text under Details", async () => {
  // No session bus and no display: as on a server or in a plain terminal session.
  const bare = new RunningApp({ env: { DBUS_SESSION_BUS_ADDRESS: undefined } });
  let bareContext;
  try {
    await bare.start();
    await bare.initializeDatabase();
    bareContext = await launchBrowser(bare);
    const url = new URL("/settings.html" + new URL(bare.bridge.info.url).hash, bare.origin).href;
    const { page, errors } = await openPage(bareContext, url);
    await openSettingsView(page, "Notifications");
    const notifications = section(page);
    await notifications.getByRole("checkbox", { name: "Allow vantiro log to show notifications" }).check();
    await page.waitForFunction(() => !document.querySelector("#notifications-heading ~ form input:disabled"));
    await notifications.getByRole("button", { name: "Send a test notification" }).click();
    const alert = notifications.getByRole("alert");
    await alert.filter({ hasText: "No notification could be shown: this session has no desktop notification service. " +
                                  "Notifications show when vantiro log runs on a desktop." }).waitFor();
    await alert.getByText("Details").click();
    assert.match(await alert.locator("pre").textContent(), /^Failed to show test notification: Failed to show notification: /);
    await screenshots(page, "settings-notification-no-desktop", { of: notifications });
    assert.deepEqual(unexpected(errors).filter((e) => !/show_test_notification/.test(e)), []);
  } finally {
    await bareContext?.close();
    await bare.stop();
  }
});
