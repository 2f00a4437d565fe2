// The speakers of the meeting details page in a real browser against a real vantiro_log, with a
// generated end-to-end diarization model installed: telling the two speakers of a recording
// apart, their colours along the meeting, renaming one, and the labels after a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, screenshotPath, recordingMetadata, eventually, waitForFocus } from "./harness.mjs";
import { recordMade } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;
let meetingId;

function run(program, args) {
  const done = spawnSync(program, args, { encoding: "utf8" });
  assert.equal(done.status, 0, program + " " + args.join(" ") + "\n" + done.stderr);
}

// Speaker A (the first sample kept below 1 kHz) for 11 s, B (the second above 2.5 kHz) for 20 s,
// A again: 45 s, as the generated model tells them apart by where their energy lies.
function recordInto(folder) {
  mkdirSync(folder, { recursive: true });
  const samples = process.env.VL_SAMPLES;
  const a = join(folder, "a.wav"), b = join(folder, "b.wav"), gap = join(folder, "gap.wav");
  run("sox", [join(samples, "jfk.wav"), "-r", "16000", "-c", "1", "-b", "16", a, "sinc", "-1000"]);
  run("sox", [join(samples, "en-Wikipedia-Ignore_All_Rules.wav"), "-r", "16000", "-c", "1", "-b", "16", b, "trim", "0", "20", "sinc", "2500"]);
  run("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "1.5"]);
  run("sox", [a, gap, b, gap, a, join(folder, "audio.wav")]);
  for (const f of [a, b, gap]) spawnSync("rm", [f]);
}

function installModel() {
  const dir = join(app.dataDir, "models", "diarization", "nemotron-3-diarization");
  const spec = join(app.root, "model.spec.json");
  writeFileSync(spec, JSON.stringify({
    pad: true,
    sortformer: { metadata: { chunk_len: "50", fifo_len: "10", spkcache_len: "24", right_context: "5", spkcache_update_period: "20" } },
  }));
  run("/usr/bin/python3", [join(process.cwd(), "..", "..", "fixtures", "diarization", "make_models.py"), spec, dir]);
}

const SEGMENTS = [
  [0.3, 5.0, "And so, my fellow Americans"],
  [5.0, 10.5, "ask not what your country can do for you"],
  [13.0, 22.0, "ignore all rules"],
  [22.0, 32.0, "if a rule prevents you from improving"],
  [35.0, 44.0, "ask what you can do for your country"],
];

before(async () => {
  await app.start();
  await app.initializeDatabase();
  installModel();
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Two voices");
  recordInto(folder);
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Two voices"));
  const transcripts = SEGMENTS.map(([s, e, text], i) => ({
    id: "seg_" + i, text, timestamp: "t" + i, audio_start_time: s, audio_end_time: e, duration: e - s, speaker: "Remote",
    word_timings: null,
  }));
  const saved = await app.call("api_save_transcript", { meetingTitle: "Two voices", transcripts, folderPath: folder });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  recordMade(app, folder);
  meetingId = saved.body.meeting_id;
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const detailsUrl = () => app.origin + "/meeting-details.html?id=" + encodeURIComponent(meetingId) + "#token=" + app.bridge.info.token;
const panel = (page) => page.getByRole("tabpanel", { name: "Speakers" });
const speakerRow = (page, name) => panel(page).getByRole("listitem", { name: "Speaker " + name });
const rowSpeakers = (page) => page.getByRole("list", { name: "Transcript" }).getByRole("listitem").locator("span.speaker").allTextContents();

test("tells the two speakers apart, colours them, renames one, and the labels survive a restart", async () => {
  let { page, errors } = await openPage(context, detailsUrl());
  try {
    await speakerRow(page, "Remote").getByText("5 lines").waitFor();
    // With the switch off the run cannot start, and the panel says why.
    await panel(page).locator(".why-off").filter({ hasText: "switched off" }).waitFor();
    await eventually(async () =>
      assert.equal(await panel(page).getByRole("button", { name: "Tell speakers apart" }).isDisabled(), true));

    // Switched on elsewhere, the page opened again can run it.
    assert.equal((await app.call("diarization_set_enabled", { enabled: true })).status, 200);
    await page.reload();
    await speakerRow(page, "Remote").getByText("5 lines").waitFor();
    await panel(page).getByRole("button", { name: "Tell speakers apart" }).and(page.locator(":enabled")).waitFor();
    const stages = [];
    await page.exposeFunction("noteStage", (text) => stages.push(text));
    await page.evaluate(() => {
      const status = document.querySelector('[aria-label="Speaker separation state"]');
      new MutationObserver(() => window.noteStage(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await panel(page).getByRole("button", { name: "Tell speakers apart" }).click();
    await panel(page).getByRole("status", { name: "Speaker notice" }).filter({ hasText: "5 lines got their speaker." }).waitFor({ timeout: 60000 });
    assert.ok(stages.includes("Telling the voices apart\u2026"), JSON.stringify(stages));
    await eventually(async () =>
      assert.deepEqual(await rowSpeakers(page), ["Speaker A", "Speaker A", "Speaker B", "Speaker B", "Speaker A"]));
    await speakerRow(page, "Speaker A").getByText("3 lines").waitFor();
    await speakerRow(page, "Speaker B").getByText("2 lines").waitFor();
    // One bar for each stretch of one voice: A, B, A.
    const timeline = panel(page).getByRole("list", { name: "Speakers along the meeting" }).getByRole("listitem");
    await eventually(async () => assert.equal(await timeline.count(), 3));
    await eventually(async () => {
      const colours = await timeline.evaluateAll((items) => items.map((i) => getComputedStyle(i).backgroundColor));
      assert.notEqual(colours[0], colours[1]);
      assert.equal(colours[0], colours[2]);
    });
    await eventually(async () => assert.equal(await timeline.nth(1).getAttribute("aria-label"), "0:13 to 0:32 Speaker B"));

    await speakerRow(page, "Speaker B").getByRole("button", { name: "Rename Speaker B" }).click();
    const form = panel(page).getByRole("form", { name: "Rename Speaker B" });
    // The button that opened the form is gone: the focus is in its field, the old name selected.
    await waitForFocus(form.getByLabel("New name"), "the new name field");
    assert.equal(await form.getByLabel("New name").evaluate((f) => f.value.slice(f.selectionStart, f.selectionEnd)), "Speaker B");
    await form.getByLabel("New name").fill("Ben");
    await form.getByRole("button", { name: "Save" }).click();
    await speakerRow(page, "Ben").getByText("2 lines").waitFor();
    await eventually(async () => assert.deepEqual(await rowSpeakers(page), ["Speaker A", "Speaker A", "Ben", "Ben", "Speaker A"]));
    await screenshots(page, "meeting-speakers");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }

  await context.close();
  await app.restart();
  context = await launchBrowser(app);
  try {
    ({ page, errors } = await openPage(context, detailsUrl(), { colorScheme: "dark" }));
  } catch (error) {
    throw new Error(error.message + "\nprogram log after the restart:\n" + app.log);
  }
  try {
    await speakerRow(page, "Ben").getByText("2 lines").waitFor();
    await eventually(async () => assert.deepEqual(await rowSpeakers(page), ["Speaker A", "Speaker A", "Ben", "Ben", "Speaker A"]));
    await page.screenshot({ path: screenshotPath("meeting-speakers-after-restart-dark.png") });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
