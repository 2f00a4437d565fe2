// What the recorder says while a recording runs and stops: a stop shows its stages and keeps the
// time the recording ran (the real program), and the notices of a running recording (a service
// that cannot be used, lost stretches, the automatic stop) say what happened and what to do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, bundleModule, launchBrowser, launchPage, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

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

// The notices drawn from events, on a page with the recorder's styles.
test("the notices of a running recording say what happened and what to do", async () => {
  const root = mkdtempSync(join(tmpdir(), "vantiro-notices-"));
  const frontend = process.env.VL_FRONTEND;
  const script = await bundleModule(() => ({
    stdin: {
      contents: 'export { RecordingNotices, autoStopWords } from "./src/recording/recording_notices"; export { render, h } from "preact";',
      resolveDir: frontend, loader: "tsx",
    },
    globalName: "notices", jsx: "automatic", jsxImportSource: "preact",
  }));
  const { browser, page, errors } = await launchPage(root);
  try {
    const css = ["style.css", "recording.css"].map((f) => readFileSync(join(frontend, "public", f), "utf8")).join("\n");
    await page.setContent("<!doctype html><html><body><main class=\"recorder-page\" id=\"root\"></main></body></html>");
    await page.addStyleTag({ content: css });
    await page.addScriptTag({ content: script });
    await page.evaluate(() => {
      const handlers = new Map();
      window.fire = (name, payload) => handlers.get(name)?.(payload);
      const events = { on: (name, fn) => (handlers.set(name, fn), () => handlers.delete(name)) };
      const { render, h, RecordingNotices } = window.notices;
      window.show = (stopping) => render(h(RecordingNotices, { events, stopping }), document.getElementById("root"));
      window.show(false);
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

    await fire("transcription-unavailable", { error: "No custom transcription endpoint configured. Add one in Settings → Transcription." });
    const alert = page.getByRole("alert");
    await alert.filter({ hasText: "no lines are being transcribed: No custom transcription endpoint configured" }).waitFor();
    await screenshots(page, "recording-notice-unavailable");

    await fire("transcript-chunk-loss-detected", { chunks_completed: 3, chunks_lost: 2, chunks_queued: 5, message: "Some transcript chunks may have been lost during shutdown" });
    await alert.filter({ hasText: "2 stretches of speech may be missing from the transcript" }).waitFor();

    await fire("transcription-warning", "Transcription failed: the service answered 500");
    await fire("transcription-warning", "Transcription failed: the service answered 500");
    await page.getByRole("status", { name: "Recording notices" }).filter({ hasText: "could not be transcribed" }).waitFor();
    await page.getByRole("note").filter({ hasText: "2 stretches could not be transcribed so far" }).waitFor();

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
