// The first launch in a real browser against a real vantiro_log without a database: the home page
// sets up the meeting library (new, or imported from the earlier version's file), a speech model is
// downloaded from a loopback file server with its progress and can be cancelled, and finishing
// completes onboarding once and opens the recorder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage } from "./harness.mjs";
import { ModelServer } from "./model_server.mjs";
import { WHISPER_MODEL, modelServerEnv, whisperModelBytes } from "./speech_fixtures.mjs";

const server = new ModelServer();
let modelBytes;

before(async () => {
  await server.start();
});

after(async () => {
  await server.stop();
});

const library = (page) => page.getByRole("status", { name: "Meeting library" });
const progress = (page, name) => page.getByRole("progressbar", { name: "Download of " + name });

// A database of the earlier version: the first schema only, with one meeting and its transcript.
function writeOlderDatabase(path) {
  const schema = readFileSync(join(process.env.VL_FRONTEND, "..", "migrations", "20250916100000_initial_schema.sql"), "utf8");
  const rows = "INSERT INTO meetings VALUES ('old-1', 'Quarterly planning', '2024-03-01T10:00:00Z', '2024-03-01T11:00:00Z');" +
               "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t-1', 'old-1', 'we plan the quarter', '10:00:05');";
  const run = spawnSync("sqlite3", ["-bail", path], { input: schema + rows, encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
}

test("a first launch makes a new library, downloads a Whisper model with progress and cancel, and finishes once", async () => {
  const app = new RunningApp({ env: modelServerEnv(server) });
  let context;
  try {
    await app.start();
    modelBytes ??= whisperModelBytes(app.folder("fixtures"));
    server.put("ggml-" + WHISPER_MODEL + ".bin", modelBytes);
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await page.getByRole("heading", { name: "Welcome to vantiro log" }).waitFor();
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    assert.ok(existsSync(app.database));
    assert.equal((await app.call("check_first_launch")).body, false);
    const finish = page.getByRole("button", { name: "Start using vantiro log" });
    assert.equal(await finish.isDisabled(), true, "no speech model yet");

    await page.getByRole("radio", { name: /Whisper/ }).check();
    await page.getByRole("combobox", { name: "Whisper model" }).selectOption(WHISPER_MODEL);
    const half = Math.floor(modelBytes.length / 2);
    const held = server.hold("ggml-" + WHISPER_MODEL + ".bin", half);
    await page.getByRole("button", { name: "Download " + WHISPER_MODEL }).click();
    await held;
    const bar = progress(page, WHISPER_MODEL);
    await bar.and(page.locator("[aria-valuetext*='MB/s']")).waitFor();
    assert.ok(Number(await bar.getAttribute("value")) >= 40, await bar.getAttribute("aria-valuetext"));
    assert.match(await bar.getAttribute("aria-valuetext"), /^\d+ % — [\d.]+ of [\d.]+ MB at [\d.]+ MB\/s$/);

    await page.getByRole("button", { name: "Cancel download of " + WHISPER_MODEL }).click();
    await page.getByRole("status", { name: "Notice" }).filter({ hasText: "was cancelled" }).waitFor();
    await page.getByRole("button", { name: "Download " + WHISPER_MODEL }).waitFor();
    const models = (await app.call("whisper_get_models_directory")).body;
    assert.equal(existsSync(join(models, "ggml-" + WHISPER_MODEL + ".bin")), false);
    assert.equal(await finish.isDisabled(), true);

    // The second try runs to the end.
    const heldAgain = server.hold("ggml-" + WHISPER_MODEL + ".bin", half);
    await page.getByRole("button", { name: "Download " + WHISPER_MODEL }).click();
    await heldAgain;
    server.release("ggml-" + WHISPER_MODEL + ".bin");
    await page.getByText(WHISPER_MODEL + " is on this computer.").waitFor();
    assert.deepEqual(readFileSync(join(models, "ggml-" + WHISPER_MODEL + ".bin")), modelBytes);
    assert.equal(server.requests.filter((r) => r.name === "ggml-" + WHISPER_MODEL + ".bin").length, 2);

    await finish.click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    const status = (await app.call("get_onboarding_status")).body;
    assert.equal(status.completed, true);
    // Whisper was chosen: recordings use it, not the Parakeet that completing stores.
    assert.deepEqual((await app.call("api_get_transcript_config")).body, { provider: "localWhisper", model: WHISPER_MODEL, apiKey: null });
    // Opened again, the home page is the recorder.
    await page.reload();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Welcome to vantiro log" }).count(), 0);
    // The cancelled download's command answers with its error (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("a first launch imports the earlier version's database with its meetings", async () => {
  const app = new RunningApp();
  let context;
  try {
    writeOlderDatabase(join(app.folder("appdata"), "meeting_minutes.db"));
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "Your meetings from the earlier version were brought over." }).waitFor();
    assert.equal(app.sql("SELECT title FROM meetings").trim(), "Quarterly planning");
    assert.equal(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = 'old-1'").trim(), "we plan the quarter");
    // The older file was brought up to the current schema.
    assert.equal(app.sql("SELECT count(*) FROM action_items").trim(), "0");
    assert.match(app.log, /Legacy database imported and initialized successfully/);
    assert.deepEqual(errors, []);
  } finally {
    await context?.close();
    await app.stop();
  }
});
