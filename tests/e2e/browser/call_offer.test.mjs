// The offer to record a call that a meeting app started, on whatever page is open: a copy of pacat
// named like a meeting app records from the test microphone, the page offers to record the call,
// and Record starts the recording and opens the recorder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
const cloud = new CloudTranscriptionFake("hello");
let context;
let meetingApp;
let meetingDir;
// Taken before the browser points TMPDIR into the program's own folder.
const TEMP = tmpdir();

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  cloud.useIn(app);
  context = await launchBrowser(app);
});

after(async () => {
  meetingApp?.kill();
  if (meetingDir) rmSync(meetingDir, { recursive: true, force: true });
  await context?.close();
  await app.stop();
  await cloud.stop();
});

test("a call a meeting app starts is offered on the page, and Record records it", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meetings.html#token=" + app.bridge.info.token);
  try {
    await page.getByRole("navigation", { name: "Pages" }).waitFor();
    // Outside the program's folders: a path that names the program is taken for its own.
    meetingDir = mkdtempSync(join(TEMP, "meeting-app-"));
    const zoom = join(meetingDir, "zoom");
    copyFileSync(execFileSync("sh", ["-c", "command -v pacat"]).toString().trim(), zoom);
    chmodSync(zoom, 0o755);
    meetingApp = spawn(zoom, ["--record", "-d", "virtual_mic", "/dev/null"], { stdio: "ignore" });

    const offer = page.getByRole("region", { name: "Call offer" });
    await offer.getByText("Zoom is using the microphone. Record this call?").waitFor({ timeout: 30000 });
    await screenshots(page, "call-offer");
    await offer.getByRole("button", { name: "Record" }).click();
    await page.waitForURL(/\/index\.html/);
    await page.getByRole("status", { name: "Recording state" }).filter({ hasText: /^Recording/ }).waitFor({ timeout: 30000 });
    await eventually(async () => assert.equal((await app.call("get_recording_meeting_name")).body, "Call in Zoom"));
    await eventually(async () => assert.equal(await page.getByRole("region", { name: "Call offer" }).count(), 0));
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
