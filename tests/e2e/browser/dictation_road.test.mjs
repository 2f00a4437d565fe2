// Set-up's dictation-only road before any speech model is on this computer: it offers Parakeet, the
// Whisper models (downloaded here from a loopback file server) and "Set up later", which finishes
// set-up with dictation off; "Turn on dictation" waits for a model and says so.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { ModelServer } from "./model_server.mjs";
import { screenshots } from "./screens.mjs";
import { WHISPER_MODEL, modelServerEnv, whisperModelBytes } from "./speech_fixtures.mjs";

// Runs `steps(app, context)` against a fresh program whose model downloads go to a loopback
// server; `serve(server, app)` puts the files it serves.
async function onTheRoad(steps, serve = () => {}) {
  const server = new ModelServer();
  await server.start();
  const app = new RunningApp({ env: modelServerEnv(server) });
  serve(server, app);
  let context;
  try {
    await app.start();
    context = await launchBrowser(app);
    await steps(app, context);
  } catch (error) {
    error.message += "\n" + app.log;
    throw error;
  } finally {
    await context?.close();
    await app.stop();
    await server.stop();
  }
}

async function dictationStep(app, context) {
  const opened = await openPage(context, app.bridge.info.url);
  const { page } = opened;
  await page.getByRole("status", { name: "Meeting library" })
    .filter({ hasText: /^(A new meeting library was created|Your meeting library is ready)\.$/ }).waitFor();
  await page.getByRole("radio", { name: /^Dictation only/ }).check();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("heading", { name: "Turn on dictation" }).waitFor();
  return opened;
}

test("without a model: Whisper is offered beside Parakeet, dictation waits for a model, and later finishes set-up", () => onTheRoad(async (app, context) => {
  const { page, errors } = await dictationStep(app, context);
  const turnOn = page.getByRole("button", { name: "Turn on dictation" });
  await turnOn.waitFor();
  assert.equal(await turnOn.isDisabled(), true, "no model yet");
  assert.equal(await turnOn.getAttribute("aria-describedby"), "dictation-turn-on-needs");
  await page.locator("#dictation-turn-on-needs").filter({ hasText: "Dictation can be turned on once a speech model is on this computer." }).waitFor();
  await page.getByRole("button", { name: /^Download Parakeet Pro \(\d+ MB\)$/ }).waitFor();

  await page.getByRole("radio", { name: /^Whisper/ }).check();
  const models = page.getByRole("combobox", { name: "Whisper model" });
  await eventually(async () => {
    const options = await models.locator("option").allTextContents();
    assert.ok(options.length >= 8 && options.every((o) => /^Whisper .+ \u2014 \d+ MB$/.test(o)), options.join(" | "));
  });
  // The smallest first: the quickest to download.
  await eventually(async () => assert.equal(await models.inputValue(), "tiny-q5_1"));
  await page.getByRole("button", { name: /^Download Whisper Tiny \(compressed\) \(\d+ MB\)$/ }).waitFor();
  await screenshots(page, "first-launch-dictation-whisper");

  await page.getByRole("radio", { name: /^Set up later/ }).check();
  await page.getByRole("status", { name: "Dictation" }).filter({ hasText: "Dictation stays off for now." }).waitFor();
  await page.getByRole("status", { name: "What comes next" }).filter({ hasText: /^Set-up ends here with dictation off\./ }).waitFor();
  const finish = page.getByRole("button", { name: "Start using vantiro log" });
  await eventually(async () => assert.equal(await finish.isDisabled(), false));
  await screenshots(page, "first-launch-dictation-later");
  const transcription = (await app.call("api_get_transcript_config")).body;
  await finish.click();
  await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
  const status = (await app.call("get_onboarding_status")).body;
  assert.equal(status.completed, true);
  assert.deepEqual(status.model_status, { parakeet: "not_downloaded", summary: "not_needed" });
  assert.deepEqual((await app.call("api_get_transcript_config")).body, transcription, "no model was chosen for anything");
  const settings = join(app.dataDir, "dictation-settings.json");
  assert.ok(!existsSync(settings) || JSON.parse(readFileSync(settings, "utf8")).settings.enabled === false, "dictation stays off");
  // A restart opens the recorder, not set-up again.
  await page.close();
  const again = await openPage(context, app.bridge.info.url);
  await again.page.getByRole("heading", { name: "Record a meeting" }).waitFor();
  await again.page.close();
  assert.deepEqual(errors, []);
  assert.deepEqual(again.errors, []);
}));

test("a Whisper model downloaded on the dictation road lets dictation be turned on", () => onTheRoad(async (app, context) => {
  const { page, errors } = await dictationStep(app, context);
  // No desktop session here: said before any download, with "Set up later" still offered.
  await page.getByRole("alert", { name: "Dictation cannot be tried here" }).getByRole("button", { name: "Set up later" }).waitFor();
  await page.getByRole("radio", { name: /^Whisper/ }).check();
  await page.getByRole("combobox", { name: "Whisper model" }).selectOption(WHISPER_MODEL);
  await page.getByRole("button", { name: /^Download Whisper Tiny \(compressed\) \(\d+ MB\)$/ }).click();
  await page.getByRole("status", { name: "Speech model" })
    .filter({ hasText: "Whisper Tiny (compressed) is on this computer and turns your speech into text." }).waitFor({ timeout: 60_000 });
  const turnOn = page.getByRole("button", { name: "Turn on dictation" });
  await eventually(async () => assert.equal(await turnOn.isDisabled(), false));
  await turnOn.click();
  // No desktop session here: dictation is on, and the page says why it cannot be tried.
  await page.getByRole("status", { name: "Dictation" }).filter({ hasText: /^Dictation is on/ }).waitFor();
  await page.getByRole("alert", { name: "Dictation cannot be tried here" }).waitFor();
  assert.deepEqual(errors, []);
}, (server, app) => server.put("ggml-" + WHISPER_MODEL + ".bin", whisperModelBytes(app.folder("fixtures")))));
