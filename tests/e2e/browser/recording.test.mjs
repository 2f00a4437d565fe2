// Recording a meeting from the start page: the real program on the test sound server, its
// transcription going to a loopback speech service, speech played into the microphone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";

const SPOKEN = "the quarterly budget review is on track";
const app = new RunningApp();
const cloud = new CloudTranscriptionFake(SPOKEN);
let context;

// Plays the 11 s speech sample into the sink that feeds the test microphone.
function playIntoMicrophone() {
  const player = spawn("paplay", ["-d", "mic_feed", join(process.env.VL_SAMPLES, "jfk.wav")], { stdio: "ignore" });
  return new Promise((resolve, reject) => {
    player.once("error", reject);
    player.once("exit", (code) => (code === 0 ? resolve() : reject(new Error("paplay exited with " + code))));
  });
}

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await cloud.start();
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
  await app.stop();
  await cloud.stop();
});

const options = (page, name) => page.getByRole("combobox", { name }).locator("option");
const recordingState = (page) => page.getByRole("status", { name: "Recording state" });

test("device pickers list the sound server's inputs and outputs", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await options(page, "Microphone").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await eventually(async () => assert.deepEqual((await options(page, "Microphone").allTextContents()).sort(),
                                                  ["Default device", "Null Input", "VirtualMic"]));
    await eventually(async () => assert.deepEqual((await options(page, "System audio").allTextContents()).sort(),
                                                  ["Default device", "MeetSink", "MicFeed"]));
    await eventually(async () => assert.equal(await page.getByRole("combobox", { name: "Microphone" }).inputValue(), ""));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a meeting recorded from the page shows its state, live transcript and stop", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await options(page, "Microphone").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("textbox", { name: "Meeting name" }).fill("Budget review");
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
    // Started from the keyboard, as a person without a mouse would.
    await page.getByRole("button", { name: "Start recording" }).focus();
    await page.keyboard.press("Enter");

    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();
    // The devices cannot change while it records: the set-up gives way to the recording's bar.
    await eventually(async () => assert.equal(await page.getByRole("combobox", { name: "Microphone" }).count(), 0));
    const timer = page.getByRole("timer", { name: "Elapsed time" });
    await timer.filter({ hasText: /^(?!0:00$)\d+:\d\d$/ }).waitFor();
    // Only a change of state is announced: no live region holds the clock.
    const announced = () => page.evaluate(() => [...document.querySelectorAll("[role=status], [role=alert], [role=log], [aria-live]")]
      .filter((e) => e.getAttribute("aria-live") !== "off").map((e) => e.textContent).join(" | "));
    const tick = await timer.textContent();
    await timer.filter({ hasNotText: tick }).waitFor();
    assert.doesNotMatch(await announced(), /\b\d+:\d\d\b/);
    const backEnd = await app.call("get_recording_state");
    assert.equal(backEnd.body.is_recording, true);

    await playIntoMicrophone();
    const transcript = page.getByRole("list", { name: "Live transcript" });
    const first = transcript.getByRole("listitem").first();
    await first.filter({ hasText: SPOKEN }).waitFor({ timeout: 60000 });
    // Played into the microphone: the line is labelled as the user's own voice.
    await eventually(async () => assert.equal(await first.locator(".source").textContent(), "You"));
    // Where in the recording it was said, as the meeting page shows it, not the clock.
    await eventually(async () => assert.match(await first.locator(".stamp").textContent(), /^\d+:\d\d$/));
    assert.ok(cloud.requests.some((r) => r.url === "/v1/audio/transcriptions" && r.type.startsWith("multipart/form-data")));

    // A second line is appended: the first line's element stays the one already shown.
    await first.evaluate((li) => { li.dataset.seen = "yes"; });
    await playIntoMicrophone();
    await page.waitForFunction(() => document.querySelectorAll("ol.lines li").length >= 2, null, { timeout: 60000 });
    await eventually(async () => assert.equal(await first.getAttribute("data-seen"), "yes"));

    await page.getByRole("button", { name: "Pause" }).click();
    await recordingState(page).filter({ hasText: /^Paused/ }).waitFor();
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_paused, true));
    await page.getByRole("button", { name: "Resume" }).click();
    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();

    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("recording-" + scheme + ".png");
      if (file) await page.screenshot({ path: file, fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });

    const shown = await transcript.getByRole("listitem").count();
    await page.getByRole("button", { name: "Stop recording" }).click();
    // The stop opens the stored meeting.
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await page.locator("#meeting-title").filter({ hasText: "Budget review" }).waitFor();
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_recording, false));

    // The meeting holds its recording's folder and every line the page showed.
    const [id, title, folder, stored] = app.sql(
      "SELECT id, title, folder_path, (SELECT count(*) FROM transcripts t WHERE t.meeting_id = m.id) FROM meetings m")
      .trim().split("|");
    assert.equal(new URL(page.url()).searchParams.get("id"), id);
    assert.equal(title, "Budget review");
    assert.ok(folder.includes("vantiro-log-recordings"), folder);
    // Lines still being transcribed when Stop was pressed are kept too, and the meeting page lists them all.
    assert.ok(Number(stored) >= shown, stored + " stored, " + shown + " shown");
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: stored + " lines." }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// The reconnect itself is covered by the event reader's own test; after it the page runs the
// same catch-up as a page that opens while a recording runs.
test("a page opened during a recording catches up on its state and transcript", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await options(page, "Microphone").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("textbox", { name: "Meeting name" }).fill("Late joiner");
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await recordingState(page).filter({ hasText: /^Recording/ }).waitFor();
    await playIntoMicrophone();
    const lines = page.getByRole("list", { name: "Live transcript" }).getByRole("listitem");
    await lines.first().waitFor({ timeout: 60000 });
    const history = (await app.call("get_transcript_history")).body;
    assert.ok(history.length > 0);

    const late = await openPage(context, app.bridge.info.url);
    try {
      await recordingState(late.page).filter({ hasText: /^Recording/ }).waitFor();
      const lateLines = late.page.getByRole("list", { name: "Live transcript" }).getByRole("listitem");
      await lateLines.nth(history.length - 1).waitFor();
      await eventually(async () => assert.equal(await lateLines.first().locator(".text").textContent(), SPOKEN));
      await eventually(async () => assert.equal(await late.page.locator(".live-name").textContent(), "Late joiner"));
      await eventually(async () => assert.equal(await late.page.getByRole("button", { name: "Stop recording" }).isEnabled(), true));
      assert.deepEqual(late.errors, []);
    } finally {
      // One main window saves the meeting.
      await late.page.close();
    }

    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await page.locator("#meeting-title").filter({ hasText: "Late joiner" }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a start the recorder refuses is shown in its own words", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await options(page, "Microphone").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    // A name the recorder cannot read as a device.
    await page.getByRole("combobox", { name: "Microphone" }).evaluate((select) => {
      const gone = document.createElement("option");
      gone.value = "Unplugged";
      gone.textContent = "Unplugged";
      select.append(gone);
    });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "Unplugged" });
    await page.getByRole("button", { name: "Start recording" }).click();
    const alert = page.getByRole("alert");
    await alert.filter({ hasText: "Recording did not start:" }).waitFor();
    await eventually(async () => assert.match(await alert.textContent(), /Unplugged/));
    await recordingState(page).filter({ hasText: /^Not recording$/ }).waitFor();
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a start refused for want of a speech model leaves no notice waiting on the model", async () => {
  const saved = app.sql("SELECT provider || ' ' || model FROM transcript_settings WHERE id = '1'");
  app.sql("UPDATE transcript_settings SET provider = 'localWhisper', model = 'tiny' WHERE id = '1'");
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await options(page, "Microphone").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("alert").filter({ hasText: "Recording did not start:" }).waitFor();
    await recordingState(page).filter({ hasText: /^Not recording$/ }).waitFor();
    await page.getByRole("status", { name: "Recording progress" }).waitFor({ state: "detached" });
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
    const [provider, model] = saved.trim().split(" ");
    app.sql("UPDATE transcript_settings SET provider = '" + provider + "', model = '" + model + "' WHERE id = '1'");
  }
});
