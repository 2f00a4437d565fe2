// The offer to record a call that a meeting app started, on whatever page is open: a copy of pacat
// named like a meeting app records from the test microphone, the page offers to record the call,
// a page opened afterwards offers it too, and Record starts the recording and opens the recorder.
// An offer ends with its call or with "Not now", on the open page and on those opened later.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
const cloud = new CloudTranscriptionFake("hello");
let context;
let meetingDir;
const meetingApps = [];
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

// Starts a copy of pacat under `name` that records from the test microphone, like a call.
function startCall(name) {
  // Outside the program's folders: a path that names the program is taken for its own.
  meetingDir ??= mkdtempSync(join(TEMP, "meeting-app-"));
  const binary = join(meetingDir, name);
  copyFileSync(execFileSync("sh", ["-c", "command -v pacat"]).toString().trim(), binary);
  chmodSync(binary, 0o755);
  const call = spawn(binary, ["--record", "-d", "virtual_mic", "/dev/null"], { stdio: "ignore" });
  meetingApps.push(call);
  return call;
}

const openOffer = async () => (await app.call("get_meeting_call_offer")).body;

after(async () => {
  for (const call of meetingApps) call.kill();
  if (meetingDir) rmSync(meetingDir, { recursive: true, force: true });
  await context?.close();
  await app.stop();
  await cloud.stop();
});

test("a call a meeting app starts is offered on the page, and Record records it", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meetings.html#token=" + app.bridge.info.token);
  try {
    await page.getByRole("navigation", { name: "Pages" }).waitFor();
    startCall("zoom");

    const offer = page.getByRole("region", { name: "Call offer" });
    await offer.getByText("Zoom is using the microphone. Record this call?").waitFor({ timeout: 30000 });
    // The page a link opens still offers it.
    await page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Settings" }).click();
    await page.waitForURL(/\/settings\.html/);
    await offer.getByText("Zoom is using the microphone. Record this call?").waitFor();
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

test("an offer ends with its call or with Not now, on the open page and on pages opened later", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meetings.html#token=" + app.bridge.info.token);
  try {
    const offer = page.getByRole("region", { name: "Call offer" });
    const slack = startCall("slack");
    await offer.getByText("Slack is using the microphone. Record this call?").waitFor({ timeout: 30000 });
    // The call ends: the open page drops the offer, and a page opened now has none.
    slack.kill();
    await offer.waitFor({ state: "detached", timeout: 30000 });
    assert.equal(await openOffer(), null);

    startCall("discord");
    await offer.getByText("Discord is using the microphone. Record this call?").waitFor({ timeout: 30000 });
    await offer.getByRole("button", { name: "Not now" }).click();
    await offer.waitFor({ state: "detached" });
    for (let i = 0; i < 100 && (await openOffer()) !== null; i++) await sleep(50);
    assert.equal(await openOffer(), null);
    // The page opened again asks for the offer still open, and shows none.
    const asked = page.waitForResponse((r) => r.url().includes("/invoke/get_meeting_call_offer"));
    await page.reload();
    assert.equal(await (await asked).json(), null);
    await page.getByRole("navigation", { name: "Pages" }).waitFor();
    assert.equal(await offer.count(), 0);
    assert.equal((await app.call("get_recording_state")).body.is_recording, false);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
