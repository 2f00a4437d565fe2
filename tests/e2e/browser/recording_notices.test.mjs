// What the recorder says while a recording runs and stops: a stop shows its stages and keeps the
// time the recording ran (the real program), and the notices of a running recording (a service
// that cannot be used, lost stretches, the automatic stop) say what happened and what to do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, bundleModule, launchBrowser, launchPage, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

// Plays the 11 s sample into the test microphone; a player still going after a minute is ended
// and fails the test, so that a stalled sound server cannot hold the test until its time-out.
function playIntoMicrophone() {
  const player = spawn("paplay", ["-d", "mic_feed", join(process.env.VL_SAMPLES, "jfk.wav")], { stdio: "ignore" });
  return new Promise((resolve, reject) => {
    const stalled = setTimeout(() => {
      player.kill("SIGKILL");
      reject(new Error("paplay was still playing after 60 s"));
    }, 60000);
    player.once("error", (error) => {
      clearTimeout(stalled);
      reject(error);
    });
    player.once("exit", (code) => {
      clearTimeout(stalled);
      if (code === 0) resolve();
      else reject(new Error("paplay exited with " + code));
    });
  });
}

const app = new RunningApp();
const cloud = new CloudTranscriptionFake("the quarterly budget review is on track");
let context;

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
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
});

test("a stop shows its stages and keeps the time the recording ran", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("button", { name: "Start recording" }).click();
    const timer = page.getByRole("timer", { name: "Elapsed time" });
    await timer.filter({ hasText: /^0:0[2-9]$/ }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Stop recording" }).click();
    const progress = page.getByRole("status", { name: "Recording progress" });
    await progress.waitFor({ timeout: 10000 });
    await eventually(async () =>
      assert.match(await progress.textContent(), /Stopping|Finishing the transcript|Releasing|Saving the audio/));
    await eventually(async () => assert.notEqual(await timer.textContent(), "0:00"));
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a transcription service that cannot be reached is told once in the recorder, counted, not as a banner per stretch", async () => {
  // A loopback port nobody listens on.
  const closed = createServer();
  await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
  const port = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const config = JSON.stringify({ endpoint: "http://127.0.0.1:" + port + "/v1", api_key: "sk-browser-test", model: "whisper-1",
                                  protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET customTranscriptConfig = '" + config.replaceAll("'", "''") + "' WHERE id = '1'");
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("combobox", { name: "Microphone" }).selectOption({ label: "VirtualMic" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("timer", { name: "Elapsed time" }).waitFor();
    await playIntoMicrophone();
    // Said in the live pane itself, as a problem, from the first stretch that fails.
    const lost = page.getByRole("alert", { name: "Transcription problem" });
    await lost.filter({ hasText: /^No lines are being transcribed: The transcription service could not be reached\. / })
      .waitFor({ timeout: 60000 });
    await lost.getByText("Details").click();
    assert.match(await lost.locator("pre").textContent(),
                 new RegExp("^Transcription engine failed: Request failed: .*127\\.0\\.0\\.1.*" + port));
    await screenshots(page, "recording-service-unreachable");
    // No banner of its own for each failed stretch.
    assert.equal(await page.getByText(/Transcription failed/).count(), 0);
    assert.equal(await page.getByText("could not be transcribed", { exact: false }).count() +
                 await page.getByText("No lines are being transcribed", { exact: false }).count(), 1);
    await page.getByRole("button", { name: "Stop recording" }).click();
    // The stopped recording is kept as a meeting, whose page the recorder opens. The page is closed
    // only once that page is there: a page closed while it navigates may never close.
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await page.getByRole("heading", { level: 1 }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    cloud.useIn(app);
    await page.close();
  }
});

// The notices drawn from events, on a page with the recorder's styles.
test("the notices of a running recording say what happened and what to do", async () => {
  const root = mkdtempSync(join(tmpdir(), "vantiro-notices-"));
  const frontend = process.env.VL_FRONTEND;
  const script = await bundleModule(() => ({
    stdin: {
      contents: 'export { RecordingNotices, autoStopWords } from "./src/recording/recording_notices"; ' +
                'export { Transcript } from "./src/recording/transcript"; export { render, h } from "preact";',
      resolveDir: frontend, loader: "tsx",
    },
    globalName: "notices", jsx: "automatic", jsxImportSource: "preact",
  }));
  const { browser, page, errors } = await launchPage(root);
  try {
    const css = ["style.css", "recording.css"].map((f) => readFileSync(join(frontend, "public", f), "utf8")).join("\n");
    await page.setContent("<!doctype html><html><body><main class=\"recorder-page\"><div id=\"root\"></div><div id=\"pane\"></div></main></body></html>");
    await page.addStyleTag({ content: css });
    await page.addScriptTag({ content: script });
    await page.evaluate(() => {
      const handlers = new Map();
      window.fire = (name, payload) => handlers.get(name)?.(payload);
      const events = { on: (name, fn) => (handlers.set(name, fn), () => handlers.delete(name)) };
      const { render, h, RecordingNotices } = window.notices;
      window.show = (stopping, active = true) =>
        render(h(RecordingNotices, { events, stopping, active }), document.getElementById("root"));
      window.show(false);
      window.pane = (lost, lines = []) =>
        render(h(window.notices.Transcript, { lines, recording: true, lost }), document.getElementById("pane"));
    });

    const words = (payload) => page.evaluate((p) => window.notices.autoStopWords(p), payload);
    const cases = [
      [{ reason: "silence", silence_seconds: 300 }, /after 5 minutes without any sound/],
      [{ reason: "silence_after_scheduled_end", silence_seconds: 60 }, /scheduled end had passed and there was no sound for a minute/],
      [{ reason: "meeting_app_closed", silence_seconds: 10 }, /because the meeting app closed/],
      [{ reason: "something_new", silence_seconds: 1 }, /^The recording ended by itself\. It is saved as a meeting\.$/],
    ];
    for (const [payload, expected] of cases) assert.match(await words(payload), expected, payload.reason);

    const fire = (name, payload) => page.evaluate(([n, p]) => window.fire(n, p), [name, payload]);
    await fire("model-loading-status", { stage: "loading", message: "Loading model..." });
    const progress = page.getByRole("status", { name: "Recording progress" });
    await progress.filter({ hasText: "Loading the speech model" }).waitFor();
    await fire("model-loading-status", { stage: "ready", message: "Model ready" });
    await progress.waitFor({ state: "detached" });
    // A check that ends with a start that failed takes its notice with it.
    await fire("model-loading-status", { stage: "checking", message: "Checking transcription model..." });
    await progress.filter({ hasText: "Checking the speech model" }).waitFor();
    await page.evaluate(() => window.show(false, false));
    await progress.waitFor({ state: "detached" });
    await page.evaluate(() => window.show(false));

    await fire("transcription-unavailable", { error: "No custom transcription endpoint configured. Add one in Settings → Transcription." });
    const alert = page.getByRole("alert");
    await alert.filter({ hasText: "no lines are being transcribed: No custom transcription endpoint configured" }).waitFor();
    await screenshots(page, "recording-notice-unavailable");

    await fire("transcript-chunk-loss-detected", { chunks_completed: 3, chunks_lost: 2, chunks_queued: 5, message: "Some transcript chunks may have been lost during shutdown" });
    await alert.filter({ hasText: "2 stretches of speech may be missing from the transcript" }).waitFor();

    // Failed stretches are said in the live pane, counted, the last failure's text under Details.
    const refused = "Transcription engine failed: Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    const lost = page.getByRole("alert", { name: "Transcription problem" });
    await page.evaluate((raw) => window.pane({ count: 1, raw }), refused);
    await lost.filter({ hasText: /^No lines are being transcribed: The transcription service could not be reached\./ }).waitFor();
    assert.equal(await page.getByText("Listening\u2026", { exact: false }).count(), 0);
    const line = { sequence: 1, source: "You", time: "10:00:01", text: "We start.", partial: false, start: 1, end: 2, duration: 1,
                   speaker: null, words: [] };
    await page.evaluate(([raw, l]) => window.pane({ count: 3, raw }, [l]), [refused, line]);
    await lost.filter({ hasText: "3 stretches of speech could not be transcribed: The transcription service could not be reached. " +
                                 "Check that it is running, and its address in Settings \u2192 Transcription." }).waitFor();
    await lost.getByText("The recording goes on, and its audio is kept", { exact: false }).waitFor();
    await lost.getByText("Details").click();
    assert.equal(await lost.locator("pre").textContent(), refused);
    await screenshots(page, "recording-notice-lost-stretches");
    await page.evaluate(() => window.pane(null));

    await page.evaluate(() => window.show(true));
    await progress.filter({ hasText: "Stopping the recording" }).waitFor();
    await fire("recording-shutdown-progress", { message: "Processing remaining transcript chunks...", progress: 40, stage: "processing_transcripts" });
    await fire("transcription-progress", { chunks_completed: 7, chunks_queued: 9, message: "Worker 0 processing... (7/9)", progress_percentage: 77, worker_id: 0 });
    await progress.filter({ hasText: "Finishing the transcript… 2 of 9 lines still to go." }).waitFor();
    await screenshots(page, "recording-notice-stopping");
    await fire("recording-shutdown-progress", { message: "Finalizing recording and cleaning up resources...", progress: 90, stage: "finalizing" });
    await progress.filter({ hasText: "Saving the audio…" }).waitFor();

    await fire("recording-auto-stopped", { reason: "silence", silence_seconds: 300 });
    await page.getByRole("status", { name: "Recording notices" }).filter({ hasText: "after 5 minutes without any sound" }).waitFor();
    await screenshots(page, "recording-notice-auto-stopped");
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    rmSync(root, { recursive: true, force: true });
  }
});
