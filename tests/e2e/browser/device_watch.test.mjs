// A device that disappears while a meeting is recorded, with the real program on the test sound
// server: a null sink of the test's own is the system audio; unloaded mid-recording, the recorder
// says so and offers another device, on a recorder page opened after the loss too; loaded again,
// the recording picks it up again by itself.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const SINK = "spare_sink";
const app = new RunningApp();
const cloud = new CloudTranscriptionFake("hello");
let context;
let module = null;

const loadSink = () => {
  module = execFileSync("pactl", ["load-module", "module-null-sink", "sink_name=" + SINK, "sink_properties=device.description=SpareSink"]).toString().trim();
};
const unloadSink = () => {
  if (module !== null) execFileSync("pactl", ["unload-module", module]);
  module = null;
};

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  loadSink();
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  cloud.useIn(app);
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
  unloadSink();
});

async function lostDevice() {
  return (await app.call("get_reconnection_status")).body.disconnected_device;
}

test("a system audio device lost mid-recording is said, picked up again when it returns, and can be replaced", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "System audio" }).locator("option", { hasText: "SpareSink" }).waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "SpareSink" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("status", { name: "Recording state" }).filter({ hasText: /^Recording/ }).waitFor({ timeout: 30000 });

    unloadSink();
    const devices = page.getByRole("region", { name: "Recording devices" });
    const gone = devices.getByRole("alert").filter({ hasText: "The system audio device “SpareSink” is gone" });
    await gone.waitFor({ timeout: 30000 });
    await screenshots(page, "recording-device-lost");
    assert.equal(await page.getByText("Recording problem: Audio device was disconnected").count(), 0, "said once, by the device watch");

    // A recorder opened again after the loss, its event long taken, still says so and follows it.
    const nav = page.getByRole("navigation", { name: "Pages" });
    await nav.getByRole("link", { name: "Meetings" }).click();
    await page.waitForURL(/\/meetings\.html/);
    await nav.getByRole("link", { name: "Record" }).click();
    await page.waitForURL(/\/index\.html/);
    await gone.waitFor({ timeout: 30000 });
    await devices.getByRole("combobox", { name: "Record from" }).locator("option", { hasText: "MeetSink" }).waitFor({ state: "attached" });

    // Back again: the recording takes it up by itself.
    loadSink();
    await devices.getByText("“SpareSink” is back: recording from it again.").waitFor({ timeout: 30000 });
    await eventually(async () => assert.equal(await gone.count(), 0));
    await eventually(async () => assert.equal(await lostDevice(), null));

    // Lost again, and replaced by the person's choice.
    unloadSink();
    await gone.waitFor({ timeout: 30000 });
    await devices.getByRole("combobox", { name: "Record from" }).selectOption({ label: "MeetSink" });
    await devices.getByRole("button", { name: "Use this device" }).click();
    await devices.getByText("Now recording from “MeetSink”.").waitFor({ timeout: 30000 });
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_recording, true));

    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
