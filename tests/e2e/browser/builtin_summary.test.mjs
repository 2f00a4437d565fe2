// The meeting details page writes its summary with the built-in model: the real program starts the
// real runner on a generated model placed under the catalogue's file name in the models folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";

const app = new RunningApp({ env: { LLAMA_HELPER_THREADS: "1" } });
let context;
let meetingId;

// The model answers with a thought, then the summary, then the entry's stop text.
const SCRIPT = ["<|channel>thought", " weighing the budget", "<channel|>", "# Budget Review", "\\n\\n", "## Summary",
                "\\n", "- The quarterly budget review is **on track**.", "<turn|>", " never shown"].flatMap((p) => ["--piece", p]);

before(async () => {
  await app.start();
  await app.initializeDatabase();  // the onboarding chooses the built-in gemma4:e4b
  const models = join(app.dataDir, "models", "summary");
  mkdirSync(models, { recursive: true });
  const writer = join(dirname(process.env.VL_BINARY), "vl_tiny_gguf_writer");
  const made = spawnSync(writer, [join(models, "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf"), ...SCRIPT,
                                  "--context", "65536", "--size-mib", "4216"], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const lines = [["Anna", "The quarterly budget review is on track."], ["Bob", "Anna sends the report on Friday."]];
  const transcripts = lines.map(([speaker, text], i) => ({
    id: "seg_" + i, text, timestamp: "t" + i, audio_start_time: i * 3, audio_end_time: i * 3 + 2.5, duration: 2.5,
    speaker, word_timings: null,
  }));
  const saved = await app.call("api_save_transcript", { meetingTitle: "Budget review", transcripts, folderPath: null });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  meetingId = saved.body.meeting_id;
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

test("a summary with the built-in model is written through the runner", async () => {
  const url = app.origin + "/meeting-details.html?id=" + encodeURIComponent(meetingId) + "#token=" + app.bridge.info.token;
  const { page, errors } = await openPage(context, url);
  try {
    const templates = page.getByRole("combobox", { name: "Summary template" });
    await templates.locator("option").first().waitFor({ state: "attached" });
    await templates.selectOption("standard_meeting");
    await page.getByRole("button", { name: "Write summary" }).click();
    const summary = page.getByRole("article", { name: "Summary" });
    await summary.filter({ hasText: "The quarterly budget review is on track." }).waitFor({ timeout: 120000 });
    await eventually(async () => assert.equal(await summary.locator("strong").textContent(), "on track"));
    const shown = await summary.textContent();
    assert.ok(!shown.includes("weighing the budget"), "the thought channel is removed: " + shown);
    assert.ok(!shown.includes("never shown"), "the stop text ends the reply: " + shown);
    const stored = await app.call("api_get_summary", { meetingId });
    assert.equal(stored.body.status, "completed");
    await app.waitForLog(/Generation completed: \d+ chars/);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("builtin-summary-" + scheme + ".png");
      if (file) await page.screenshot({ path: file, fullPage: true });
    }
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});
