// Set-up's dictation-only road against the real program on an X server of the test's own and the
// test sound server: dictation is turned on, one dictation is tried from the page while speech
// plays into the virtual microphone and a generated speech model hears it, which the dictation
// settings then remember, and only then can set-up be finished.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, startXvfb } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

// A Parakeet model whose scripted steps read "hello world." from the first frames it hears.
function writeSpeechModel(app) {
  const folder = join(app.folder("appdata"), "models", "parakeet", "daduz-irarav-pro-int8");
  const modelFile = join(app.folder("fixtures"), "parakeet-model.json");
  writeFileSync(modelFile, JSON.stringify({
    kind: "tdt", layout: "daduz", pad: true,
    vocab: ["<unk>", "\u2581hello", "\u2581world", ".", "\u2581vant", "iro", "<blk>"],
    steps: [[0, 6, 1, 1], [1, 1, 2, 1], [2, 2, 3, 1]],
  }));
  const script = join(process.env.VL_FRONTEND, "..", "tests", "fixtures", "parakeet", "make_model.py");
  const made = spawnSync("/usr/bin/python3", [script, modelFile, folder], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
}

// `words` spoken by espeak-ng into the virtual microphone; resolves when they have been played.
function speak(app, words) {
  const file = join(app.folder("fixtures"), "speech.wav");
  const made = spawnSync("espeak-ng", ["-w", file, words], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  const player = spawn("paplay", ["-d", "mic_feed", file], { stdio: "ignore" });
  return new Promise((resolve, reject) => player.once("exit", (code) => (code === 0 ? resolve() : reject(new Error("paplay: " + code)))));
}

test("dictation only: turned on, one dictation tried from the page, and only then finished", async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  const x = await startXvfb();
  const app = new RunningApp({ env: { DISPLAY: x.display, WEBKIT_DISABLE_DMABUF_RENDERER: "1" } });
  let context;
  try {
    writeSpeechModel(app);
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    // The program's own window may have made the library first.
    await page.getByRole("status", { name: "Meeting library" })
      .filter({ hasText: /^(A new meeting library was created|Your meeting library is ready)\.$/ }).waitFor();
    await page.getByRole("radio", { name: /^Dictation only/ }).check();
    await page.getByRole("button", { name: "Continue" }).click();

    const model = page.getByRole("status", { name: "Speech model" });
    await model.filter({ hasText: "Parakeet Pro is on this computer" }).waitFor();
    const next = page.getByRole("button", { name: "Continue" });
    assert.equal(await next.isDisabled(), true, "dictation is still off");
    await screenshots(page, "first-launch-dictation-off");
    await page.getByRole("button", { name: "Turn on dictation" }).click();
    await page.getByRole("status", { name: "Dictation" }).filter({ hasText: /^Dictation is on\. Hold Right Super, say a sentence, then let go\.$/ }).waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].find((b) => b.textContent === "Continue")?.disabled);
    assert.equal(await page.getByRole("alert", { name: "Dictation cannot be tried here" }).count(), 0, "this session has an X server");
    const stored = () => JSON.parse(readFileSync(join(app.dataDir, "dictation-settings.json"), "utf8")).settings;
    assert.equal(stored().enabled, true);
    assert.equal(stored().onboardingComplete, false);
    await screenshots(page, "first-launch-dictation-on");
    await next.click();

    await page.getByRole("heading", { name: "Try a dictation" }).waitFor();
    const finish = page.getByRole("button", { name: "Start using vantiro log" });
    assert.equal(await finish.isDisabled(), true);
    // Nothing tried yet: the program refuses to finish this road.
    const early = await app.call("complete_onboarding", { model: "gemma4:e4b", dictationOnly: true });
    assert.deepEqual([early.status, early.body], [422, "Try a dictation before finishing setup"]);
    await screenshots(page, "first-launch-dictation-try");

    const take = page.getByRole("status", { name: "Test dictation" });
    await page.getByRole("button", { name: "Start a test dictation" }).click();
    await take.filter({ hasText: "Listening\u2026 say a sentence." }).waitFor();
    await screenshots(page, "first-launch-dictation-listening");
    await speak(app, "hello world, this is a test of dictation");
    await page.getByRole("button", { name: "Stop and transcribe" }).click();
    await take.filter({ hasText: /^Dictation works\. vantiro log heard: “Hello world\.?”$/i }).waitFor({ timeout: 60_000 });
    // The dictation settings remember the tried dictation, which finishing needs.
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].find((b) => b.textContent === "Start using vantiro log")?.disabled);
    assert.equal(stored().onboardingComplete, true);
    assert.equal(stored().enabled, true);
    await screenshots(page, "first-launch-dictation-tried");

    const transcription = (await app.call("api_get_transcript_config")).body;
    await finish.click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    const status = (await app.call("get_onboarding_status")).body;
    assert.deepEqual({ ...status, last_updated: null }, {
      version: "1.0", completed: true, current_step: 3, model_status: { parakeet: "not_downloaded", summary: "not_needed" },
      last_updated: null, hosted: false,
    });
    assert.deepEqual((await app.call("api_get_transcript_config")).body, transcription, "this road leaves the settings alone");
    assert.deepEqual(errors, []);
  } catch (error) {
    error.message += "\n" + app.log;
    throw error;
  } finally {
    await context?.close();
    await app.stop();
    x.server.kill();
  }
});
