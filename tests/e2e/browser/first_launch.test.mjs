// The first launch in a real browser against a real vantiro_log without a database: the home page
// sets up the meeting library (new, or imported from the earlier version's file) while a road is
// chosen, and keeps each step, which a reload resumes. On the meetings road a speech model is
// downloaded from a loopback file server with its progress, can fail in plain words and be tried
// again, and can be cancelled; a transcription service is checked against a loopback speech
// service and kept; or speech recognition is left for later, which the recorder then reminds of.
// Summaries come next: the built-in model downloaded from the file server with its size and
// progress, a language-model server checked against a loopback OpenAI-compatible server that then
// writes the first meeting's summary (or an Ollama server, by its model list), or later, which the
// finish and the meeting page say plainly; set-up run again offers to keep summaries that work.
// Finishing completes onboarding once, keeps what was chosen and opens the recorder. The vantiro
// account's road signs in at the loopback service, transcribes with the account and asks about
// summaries too; the dictation road without a desktop says why it cannot be tried; Settings runs
// set-up again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";
import { ModelServer } from "./model_server.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { SummaryFake } from "./summary_fake.mjs";
import { WHISPER_MODEL, modelServerEnv, whisperModelBytes } from "./speech_fixtures.mjs";
import { API_KEY, USER_ID, VantiroService } from "./vantiro_service.mjs";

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

const WHISPER_NAME = "Whisper Tiny (compressed)";
const reminder = (page) => page.getByRole("note", { name: "Speech recognition" });

// The file server for the built-in summary models too.
const modelsEnv = (files) => ({ ...modelServerEnv(files), VANTIRO_BUILTIN_MODEL_MIRROR_URL: files.base, VANTIRO_BUILTIN_MODEL_HUB_URL: files.base });
const summaryHeading = (page) => page.getByRole("heading", { name: "Choose how summaries are written" });

// Goes from the speech step on to the summaries step.
async function toSummaries(page) {
  await page.getByRole("button", { name: "Continue" }).click();
  await summaryHeading(page).waitFor();
}

// Chooses a road of set-up and goes on to its next step.
async function takeRoad(page, name) {
  await page.getByRole("radio", { name }).check();
  await page.getByRole("button", { name: "Continue" }).click();
}

// Resolves once the kept onboarding status satisfies `wanted`.
async function keptStatus(app, wanted) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    const kept = (await app.call("get_onboarding_status")).body;
    if (wanted(kept)) return kept;
    assert.ok(Date.now() < deadline, "the kept status stayed " + JSON.stringify(kept));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Runs `act`, then resolves once the recorder has answered `command`, the last question of its
// check whether speech recognition can run, and has drawn the outcome.
async function afterSpeechCheck(page, command, act) {
  const asked = page.waitForResponse((r) => r.url().endsWith("/invoke/" + command));
  await act();
  await asked;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

test("a first launch makes a new library, retries a failed Whisper download, cancels one and finishes once", async () => {
  const app = new RunningApp({ env: modelServerEnv(server) });
  let context;
  try {
    await app.start();
    modelBytes ??= whisperModelBytes(app.folder("fixtures"));
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await page.getByRole("heading", { name: "Welcome to vantiro log" }).waitFor();
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    assert.ok(existsSync(app.database));
    await eventually(async () => assert.equal((await app.call("check_first_launch")).body, false));
    // Meetings are the road chosen until another is.
    await eventually(async () => assert.equal(await page.getByRole("radio", { name: /^Record and transcribe meetings/ }).isChecked(), true));
    // During set-up the bar offers no page to go to.
    await page.getByRole("banner").getByText("Setting up vantiro log").waitFor();
    assert.equal(await page.getByRole("navigation", { name: "Pages" }).count(), 0);
    await screenshots(page, "first-launch-roads");
    await takeRoad(page, /^Record and transcribe meetings/);
    const next = page.getByRole("button", { name: "Continue" });
    await eventually(async () => assert.equal(await next.isDisabled(), true, "no speech model yet"));
    await page.getByRole("button", { name: /^Download Parakeet Pro \(\d+ MB\)$/ }).waitFor();
    // The choice and its button name the same model; the pages are not offered before set-up ends.
    await page.getByRole("radio", { name: /^Parakeet Pro, on this computer/ }).waitFor();
    assert.equal(await page.getByRole("navigation", { name: "Pages" }).count(), 0);
    await screenshots(page, "first-launch-parakeet");

    await page.getByRole("radio", { name: /Whisper/ }).check();
    const chooser = page.getByRole("combobox", { name: "Whisper model" });
    await chooser.selectOption(WHISPER_MODEL);
    await eventually(async () =>
      assert.match(await chooser.locator("option:checked").textContent(), /^Whisper Tiny \(compressed\) — \d+ MB, very fast, decent accuracy$/));
    // The server has no such file yet: the failure is told in plain words, with a retry.
    await page.getByRole("button", { name: /^Download Whisper Tiny \(compressed\)/ }).click();
    const problem = page.getByRole("alert", { name: "Download problem" });
    await problem.filter({ hasText: WHISPER_NAME + " was not downloaded. The download server did not hand out the model (error 404)." }).waitFor();
    assert.doesNotMatch(await problem.textContent(), /not found|status|ggml/i, "no server text, no file name");
    await screenshots(page, "first-launch-download-failed");

    server.put("ggml-" + WHISPER_MODEL + ".bin", modelBytes);
    const half = Math.floor(modelBytes.length / 2);
    const held = server.hold("ggml-" + WHISPER_MODEL + ".bin", half);
    await problem.getByRole("button", { name: "Try again" }).click();
    await held;
    const bar = progress(page, WHISPER_NAME);
    await bar.and(page.locator("[aria-valuetext*='MB/s']")).waitFor();
    // The first progress events can still be on their way when the server reaches the half.
    await page.waitForFunction((el) => Number(el.getAttribute("value")) >= 40, await bar.elementHandle(),
                               { timeout: 30_000 }).catch(() => {});
    await eventually(async () =>
      assert.ok(Number(await bar.getAttribute("value")) >= 40, await bar.getAttribute("aria-valuetext")));
    await eventually(async () =>
      assert.match(await bar.getAttribute("aria-valuetext"), /^\d+ % — [\d.]+ of [\d.]+ MB at [\d.]+ MB\/s$/));
    await screenshots(page, "first-launch-downloading");

    await page.getByRole("button", { name: "Cancel download of " + WHISPER_NAME }).click();
    await page.getByRole("status", { name: "Notice" }).filter({ hasText: "was cancelled" }).waitFor();
    const download = page.getByRole("button", { name: /^Download Whisper Tiny \(compressed\)/ });
    await download.waitFor();
    const models = (await app.call("whisper_get_models_directory")).body;
    assert.equal(existsSync(join(models, "ggml-" + WHISPER_MODEL + ".bin")), false);
    await eventually(async () => assert.equal(await next.isDisabled(), true));

    // The next try runs to the end.
    const heldAgain = server.hold("ggml-" + WHISPER_MODEL + ".bin", half);
    await download.click();
    await heldAgain;
    server.release("ggml-" + WHISPER_MODEL + ".bin");
    await page.getByRole("status", { name: "Speech model" }).filter({ hasText: WHISPER_NAME + " is on this computer." }).waitFor();
    assert.deepEqual(readFileSync(join(models, "ggml-" + WHISPER_MODEL + ".bin")), modelBytes);
    assert.equal(server.requests.filter((r) => r.name === "ggml-" + WHISPER_MODEL + ".bin").length, 3);
    await screenshots(page, "first-launch-whisper-ready");

    await toSummaries(page);
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await page.getByText("Summaries are not set up yet: meetings are recorded and transcribed, but no summary is written until you " +
                         "choose a model in Settings \u2192 Summaries.").waitFor();
    await afterSpeechCheck(page, "whisper_get_available_models",
                           () => page.getByRole("button", { name: "Start using vantiro log" }).click());
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    const status = (await app.call("get_onboarding_status")).body;
    assert.equal(status.completed, true);
    // Whisper was chosen: recordings use it, not the Parakeet that completing stores.
    await eventually(async () =>
      assert.deepEqual((await app.call("api_get_transcript_config")).body, { provider: "localWhisper", model: WHISPER_MODEL, apiKey: null }));
    // A model of the chosen engine is there: the recorder has nothing to remind of.
    await eventually(async () => assert.equal(await reminder(page).count(), 0));
    // Opened again, the home page is the recorder.
    await page.reload();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    await eventually(async () => assert.equal(await page.getByRole("heading", { name: "Welcome to vantiro log" }).count(), 0));
    // The failed and the cancelled download's commands answer with their errors (422), which the
    // browser reports.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

// Runs `steps` on the speech step of a first launch, with a speech service that takes `key`.
async function onSpeechStep(key, steps) {
  const cloud = new CloudTranscriptionFake("a tone says nothing");
  cloud.key = key;
  await cloud.start();
  const app = new RunningApp();
  let context;
  try {
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    await takeRoad(page, /^Record and transcribe meetings/);
    await steps({ app, cloud, page, errors });
  } finally {
    await context?.close();
    await app.stop();
    await cloud.stop();
  }
}

test("a first launch with a transcription service checks it, keeps its key protected and finishes with it", async () => {
  const KEY = "sk-first-launch-7d7d";
  await onSpeechStep(KEY, async ({ app, cloud, page, errors }) => {
    await page.getByRole("radio", { name: /Use a transcription service/ }).check();
    // A reload of the step keeps the choice.
    await page.reload();
    await eventually(async () => assert.equal(await page.getByRole("radio", { name: /Use a transcription service/ }).isChecked(), true));
    const service = page.getByRole("combobox", { name: "Service", exact: true });
    await eventually(async () => assert.equal(await service.inputValue(), "openai"));
    const address = page.getByRole("textbox", { name: "Service address" });
    await eventually(async () => assert.equal(await address.inputValue(), "https://api.openai.com/v1"));
    await eventually(async () => assert.equal(await page.getByRole("textbox", { name: "Model" }).inputValue(), "whisper-1"));
    // Groq and Deepgram come with their own address and model; another service with neither.
    await service.selectOption({ label: "Deepgram" });
    await eventually(async () => assert.equal(await address.inputValue(), "https://api.deepgram.com"));
    await eventually(async () => assert.equal(await page.getByRole("textbox", { name: "Model" }).inputValue(), "nova-3"));
    await eventually(async () => assert.equal(await page.getByRole("combobox", { name: "Request style" }).count(), 0));
    await service.selectOption({ label: "Another service" });
    await eventually(async () => assert.equal(await address.inputValue(), ""));
    await eventually(async () => assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true));
    await screenshots(page, "first-launch-service");

    await service.selectOption({ label: "OpenAI" });
    await address.fill(cloud.endpoint);
    // Without its key the service is not ready, and the hint says what is missing.
    await page.getByText("Enter your OpenAI API key first.").waitFor();
    await eventually(async () => assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true));
    const key = page.getByLabel("API key", { exact: true });
    await eventually(async () => assert.equal(await key.getAttribute("type"), "password"));
    await key.fill("sk-wrong");
    const check = page.getByRole("status", { name: "Connection check" });
    await page.getByRole("button", { name: "Check connection" }).click();
    await check.filter({ hasText: "The service refused the API key (401 Unauthorized). Check the key." }).waitFor();
    assert.doesNotMatch(await check.textContent(), /Incorrect API key|sk-wrong/, "neither the server's text nor the key");
    // A refused check does not pass as a working service: Continue asks first.
    await page.getByText("The service did not pass its check, so recordings would not be transcribed.", { exact: false }).waitFor();
    await screenshots(page, "first-launch-service-refused");
    await page.getByRole("button", { name: "Continue" }).click();
    const question = page.getByRole("dialog", { name: "Continue without a working service?" });
    await question.getByText("The service refused the API key (401 Unauthorized).", { exact: false }).waitFor();
    await screenshots(page, "first-launch-service-refused-question");
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "Choose how speech is transcribed" }).waitFor();
    await key.fill(KEY);
    // A changed field asks for a new check.
    await page.getByText("Check the connection to the service first.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await page.getByRole("button", { name: "Check connection" }).click();
    await check.filter({ hasText: "Connected: the service transcribed a test recording." }).waitFor();
    // The address is not OpenAI's: the hint names the server that receives the recordings.
    await page.getByText("Recordings are transcribed by the server at " + new URL(cloud.endpoint).host +
                         ". Next, choose how summaries are written.").waitFor();
    const sent = cloud.requests.filter((r) => r.path === "/v1/audio/transcriptions").at(-1);
    assert.equal(sent.authorization, "Bearer " + KEY);
    assert.ok(sent.body.includes('name="model"\r\n\r\nwhisper-1\r\n'), "the check names the model");
    await screenshots(page, "first-launch-service-connected");
    assert.equal(app.sql("SELECT count(*) FROM transcript_settings WHERE customTranscriptConfig IS NOT NULL").trim(), "0",
                 "a check stores nothing");

    await toSummaries(page);
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await afterSpeechCheck(page, "api_get_custom_transcript_config",
                           () => page.getByRole("button", { name: "Start using vantiro log" }).click());
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    await eventually(async () => assert.equal(await reminder(page).count(), 0));
    await eventually(async () =>
      assert.deepEqual((await app.call("api_get_transcript_config")).body, { provider: "customEndpoint", model: "whisper-1", apiKey: null }));
    await eventually(async () => assert.deepEqual((await app.call("api_get_custom_transcript_config")).body,
                                                  { endpoint: cloud.endpoint, api_key: KEY, model: "whisper-1", protocol: "openai", extra_headers: null }));
    assert.equal(app.sql("SELECT customTranscriptConfig FROM transcript_settings").includes(KEY), false, "the key is kept encrypted");
    await eventually(async () => assert.equal((await app.call("get_onboarding_status")).body.completed, true));
    // Summaries were set up later: no model is stored for them.
    await eventually(async () => assert.equal((await app.call("api_get_model_config")).body?.provider ?? "", ""));
    assert.equal(app.log.includes(KEY), false);
    // The refused check answers with its error (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  });
});

test("a refused key continued anyway leaves the recorder saying that transcription is not working", async () => {
  await onSpeechStep("sk-the-right-key", async ({ app, cloud, page, errors }) => {
    await page.getByRole("radio", { name: /Use a transcription service/ }).check();
    await page.getByRole("textbox", { name: "Service address" }).fill(cloud.endpoint);
    await page.getByLabel("API key", { exact: true }).fill("sk-wrong");
    await page.getByRole("button", { name: "Check connection" }).click();
    await page.getByRole("status", { name: "Connection check" })
      .filter({ hasText: "The service refused the API key (401 Unauthorized)." }).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("dialog", { name: "Continue without a working service?" })
      .getByRole("button", { name: "Continue without it" }).click();
    await summaryHeading(page).waitFor();
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await page.getByRole("button", { name: "Start using vantiro log" }).click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    // Before Start, the recorder says that the service that is set up failed its check.
    const banner = page.getByRole("alert", { name: "Speech recognition" });
    await banner.filter({ hasText: "Transcription is not working: the last check of the transcription service failed. " +
                                   "The service refused the API key (401 Unauthorized)." }).waitFor();
    await page.getByRole("combobox", { name: "Microphone" }).locator("option").first().waitFor({ state: "attached" });
    await screenshots(page, "recorder-service-check-failed");
    // Set up later stores no summary model.
    await eventually(async () => assert.equal((await app.call("api_get_model_config")).body?.provider ?? "", ""));
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  });
});

test("setting up later lands on the recorder, which says that recording needs speech recognition", async () => {
  const app = new RunningApp({ env: modelsEnv(server) });
  let context;
  try {
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    await takeRoad(page, /^Record and transcribe meetings/);
    await page.getByRole("radio", { name: /Set up later/ }).check();
    await screenshots(page, "first-launch-later");
    await toSummaries(page);

    // The built-in model recommended for this computer is offered with its size; its download fails
    // in plain words, then runs with its progress until it is cancelled.
    const recommended = (await app.call("builtin_ai_get_model_info", { modelName: (await app.call("builtin_ai_get_recommended_model")).body })).body;
    const name = recommended.display_name.replace(/\s*\([^)]*\)$/, "");
    const size = (recommended.size_mb / 1024).toFixed(1) + " GB";
    await page.getByRole("radio", { name: /^The built-in model, on this computer/ }).and(page.locator(":checked")).waitFor();
    await page.getByText(name + ", a download of " + size).waitFor();
    const finish = page.getByRole("button", { name: "Start using vantiro log" });
    await page.getByText("Download the built-in model first, or choose another way.").waitFor();
    assert.equal(await finish.isDisabled(), true);
    await screenshots(page, "first-launch-summaries");
    await page.getByRole("button", { name: "Download " + name + " (" + size + ")" }).click();
    const problem = page.getByRole("alert", { name: "Download problem" });
    await problem.filter({ hasText: name + " was not downloaded. The download server did not hand out the model (error 404)." }).waitFor();
    const file = Buffer.alloc(3 * 1024 * 1024, 7);
    file.write("GGUF", 0, "latin1");
    server.put(recommended.gguf_file, file);
    const held = server.hold(recommended.gguf_file, 2 * 1024 * 1024);
    await problem.getByRole("button", { name: "Try again" }).click();
    await held;
    await page.waitForFunction((label) => Number(document.querySelector(`progress[aria-label="${label}"]`)?.getAttribute("value")) >= 60,
                               "Download of " + name);
    await page.getByText("Wait for the download to finish, or choose \u201cSet up later\u201d.").waitFor();
    await screenshots(page, "first-launch-summary-downloading");
    await page.getByRole("button", { name: "Cancel download of " + name }).click();
    await page.getByText("The download of " + name + " was cancelled.").waitFor();
    server.release(recommended.gguf_file);
    server.remove(recommended.gguf_file);

    // Later: the finish says that summaries are not set up, and where to set them up.
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await page.getByText("Speech recognition and summaries are not set up yet: set them up in Settings \u2192 Transcription and " +
                         "Settings \u2192 Summaries.").waitFor();
    assert.equal(await page.getByText(/Everything is ready/).count(), 0);
    await screenshots(page, "first-launch-summary-later");
    await finish.click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    const banner = reminder(page);
    await banner.filter({ hasText: "Recording needs speech recognition." }).waitFor();
    await page.getByRole("combobox", { name: "Microphone" }).locator("option").first().waitFor({ state: "attached" });
    await screenshots(page, "recorder-needs-speech");
    // A start anyway says what to do and where, the engine's own text under Details.
    await page.getByRole("button", { name: "Start recording" }).click();
    const refused = page.getByRole("alert").filter({ hasText: "No speech model is on this computer yet. Download one in Settings \u2192 Transcription, or choose a transcription service there." });
    await refused.waitFor();
    await refused.getByText("Details").click();
    await eventually(async () => assert.equal(await refused.locator("pre").textContent(),
                                              "No Parakeet models are available. Please download a model to enable fast transcription."));
    await page.getByRole("status", { name: "Recording progress" }).waitFor({ state: "detached" });
    await screenshots(page, "recorder-start-without-model");
    await eventually(async () => assert.equal((await app.call("get_onboarding_status")).body.completed, true));

    await banner.getByRole("link", { name: "Open transcription settings" }).click();
    await page.waitForURL(/\/settings\.html#transcription-heading$/);
    await page.getByRole("region", { name: "Transcription" }).getByRole("radio", { name: "Parakeet (on this computer)" }).waitFor();

    // Once a service is set up, the reminder is gone.
    for (const [command, args] of [
      ["api_save_custom_transcript_config", { endpoint: "https://stt.example/v1", apiKey: null, model: null, protocol: "openai" }],
      ["api_save_transcript_config", { provider: "customEndpoint", model: "custom" }],
    ]) assert.equal((await app.call(command, args)).status, 200);
    await afterSpeechCheck(page, "api_get_custom_transcript_config", () => page.goto(new URL("/index.html", app.origin).href));
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    await eventually(async () => assert.equal(await banner.count(), 0));

    // Later stored no summary model, and nothing is written by itself until one is chosen.
    await eventually(async () => assert.equal((await app.call("api_get_model_config")).body?.provider ?? "", ""));
    // A meeting's page says once why no summary comes, with the way to the Summaries view.
    const meetingId = await saveMeeting(app, "Budget review", segments(LINES));
    await page.goto(app.origin + "/meeting-details.html?id=" + encodeURIComponent(meetingId));
    const unready = page.getByRole("note", { name: "Summaries not set up" });
    await unready.filter({ hasText: "No summary model is chosen yet, so no summary is written. Choose one in the Summaries settings." }).waitFor();
    const templates = page.getByRole("combobox", { name: "Summary template" });
    await templates.locator("option").first().waitFor({ state: "attached" });
    const summaryCard = page.getByRole("region", { name: "Summary", exact: true });
    await eventually(async () => assert.equal(await page.getByRole("button", { name: "Write summary" }).isDisabled(), true));
    await eventually(async () => assert.equal(await summaryCard.getByText(/summary failed|not chosen|no summary model/i).count(), 1,
                                              "said once"));
    assert.equal(await summaryCard.getByRole("alert").count(), 0);
    await screenshots(page, "meeting-summary-not-set-up");
    await unready.getByRole("link", { name: "Open the Summaries settings" }).click();
    await page.waitForURL(/\/settings\.html#summaries$/);
    const summaries = page.getByRole("region", { name: "Summary model" });
    await summaries.waitFor();
    // The automatic summary is off until a model is chosen.
    const auto = summaries.getByRole("checkbox", { name: "Write the summary by itself when a recording stops" });
    await auto.waitFor();
    assert.equal(await auto.isChecked(), false);
    assert.equal(await auto.isDisabled(), true);
    await summaries.getByText("Off until a summary model is chosen above.").waitFor();
    // The refused start and the failed and cancelled downloads answer with their errors (422).
    assert.deepEqual(errors.filter((e) => !/status of 422 .*\(\/invoke\/(start_recording_with_devices_and_meeting|builtin_ai_download_model)\)/.test(e)), []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("a summary server checked at its address is kept at the finish and writes the first meeting's summary", async () => {
  const llm = new SummaryFake();
  await llm.start();
  const app = new RunningApp({ env: modelsEnv(server) });
  let context;
  try {
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    await takeRoad(page, /^Record and transcribe meetings/);
    await page.getByRole("radio", { name: /Set up later/ }).check();
    await toSummaries(page);
    // The summaries step is kept: a reload resumes there.
    await keptStatus(app, (kept) => kept?.current_step === 3 && kept.model_status.summary === "not_downloaded");
    await page.reload();
    await summaryHeading(page).waitFor();
    await eventually(async () => assert.equal(await page.getByRole("list", { name: "Set-up steps" }).locator("[aria-current='step']").textContent(),
                                              "3 Summaries"));

    await page.getByRole("radio", { name: /^A language-model server/ }).check();
    const address = page.getByRole("textbox", { name: "Server address" });
    await address.fill(llm.url + "/v1");
    await page.getByRole("textbox", { name: "Model" }).fill("local-model");
    const finish = page.getByRole("button", { name: "Start using vantiro log" });
    await page.getByText("Check the connection to the server first.").waitFor();
    assert.equal(await finish.isDisabled(), true);
    const check = page.getByRole("status", { name: "Server check" });
    llm.reply(401, { error: { message: "Invalid API Key", type: "invalid_request_error" } });
    await page.getByRole("button", { name: "Check connection" }).click();
    await check.filter({ hasText: "The connection check failed: The server refused the API key. Check the key, or leave it empty for a server that needs none." }).waitFor();
    await check.getByText("Details").click();
    await eventually(async () => assert.match(await check.locator("pre").textContent(), /^Connection failed with status 401/));
    assert.equal(await finish.isDisabled(), true);
    await screenshots(page, "first-launch-summary-server-refused");

    await page.getByRole("button", { name: "Check connection" }).click();
    const host = new URL(llm.url).host;
    await check.filter({ hasText: "Connected: local-model on " + host + " answered." }).waitFor();
    await page.getByText("Summaries are written by local-model on " + host + ". Recording still needs speech recognition: " +
                         "set it up in Settings \u2192 Transcription.").waitFor();
    await screenshots(page, "first-launch-summary-server");
    assert.equal((await app.call("api_get_custom_openai_config")).body, null, "a check stores nothing");
    // A changed field asks for a new check.
    await page.getByRole("textbox", { name: "Model" }).fill("other-model");
    await eventually(async () => assert.equal(await finish.isDisabled(), true));
    await page.getByRole("textbox", { name: "Model" }).fill("local-model");
    await page.getByRole("button", { name: "Check connection" }).click();
    await check.filter({ hasText: "Connected: local-model" }).waitFor();

    // Finished from the foot of a short window, the recorder opens at its top.
    await page.setViewportSize({ width: 900, height: 700 });
    await finish.scrollIntoViewIfNeeded();
    assert.ok(await page.evaluate(() => scrollY) > 0, "set-up is scrolled down to its button");
    await finish.click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => scrollY), 0));
    await page.locator("main.recorder-page:not(.drawing)").waitFor();
    await screenshots(page, "record-after-set-up");
    await eventually(async () => assert.deepEqual(
      ((c) => [c.provider, c.model])((await app.call("api_get_model_config")).body), ["custom-openai", "local-model"]));
    assert.equal((await app.call("api_get_custom_openai_config")).body.endpoint, llm.url + "/v1");

    // The first meeting's summary is written by that server.
    const meetingId = await saveMeeting(app, "Budget review", segments(LINES));
    llm.reply(200, SummaryFake.chat("# Budget Review\n\n## Summary\n\n- The quarterly budget review is **on track**."));
    await page.goto(app.origin + "/meeting-details.html?id=" + encodeURIComponent(meetingId));
    await page.getByRole("button", { name: "Write summary" }).click();
    await page.getByRole("article", { name: "Summary" }).filter({ hasText: "The quarterly budget review is on track." }).waitFor();
    assert.equal(await page.getByRole("note", { name: "Summaries not set up" }).count(), 0);
    assert.ok(llm.requests.some((r) => r.url === "/v1/chat/completions" && r.body.model === "local-model"));

    // Set-up run again offers to keep the summaries that work.
    assert.equal((await app.call("reset_onboarding_status_cmd")).status, 200);
    await page.goto(new URL("/index.html", app.origin).href);
    await takeRoad(page, /^Record and transcribe meetings/);
    await page.getByRole("radio", { name: /Set up later/ }).check();
    await toSummaries(page);
    const keep = page.getByRole("radio", { name: /^Keep the current choice/ });
    await keep.and(page.locator(":checked")).waitFor();
    await page.getByText("Summaries are written by Custom OpenAI-compatible endpoint, local-model, as they are now.").waitFor();
    // An Ollama server is checked by its list of models, one of which is chosen.
    await page.getByRole("radio", { name: /^A language-model server/ }).check();
    await page.getByRole("combobox", { name: "Kind of server" }).selectOption({ label: "Ollama" });
    await address.fill(llm.url);
    await page.getByRole("button", { name: "Check connection" }).click();
    await check.filter({ hasText: "Connected: the Ollama server has 1 model." }).waitFor();
    await eventually(async () => assert.equal(await page.getByRole("combobox", { name: "Model" }).inputValue(), "mistral:7b"));
    await finish.click();
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    await eventually(async () => assert.deepEqual(((c) => [c.provider, c.model, c.ollamaEndpoint])((await app.call("api_get_model_config")).body),
                                                  ["ollama", "mistral:7b", llm.url]));
    // The refused check answers with its error (422), which the browser reports.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await context?.close();
    await app.stop();
    await llm.stop();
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
    await screenshots(page, "first-launch-imported");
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

test("an earlier version's file that cannot be brought up to date is left as it was, and the page says why", async () => {
  const app = new RunningApp();
  let context;
  try {
    // A meetings table that has a later version's column already: its migration cannot run.
    const older = join(app.folder("appdata"), "meeting_minutes.db");
    const run = spawnSync("sqlite3", ["-bail", older], { encoding: "utf8", input:
      "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, folder_path TEXT);" +
      "CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript TEXT NOT NULL, timestamp TEXT NOT NULL);" +
      "INSERT INTO meetings VALUES ('old-1', 'Quarterly planning', '2024-03-01T10:00:00Z', '2024-03-01T11:00:00Z', NULL);" });
    assert.equal(run.status, 0, run.stderr);
    const before = readFileSync(older);
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    const note = page.getByRole("note", { name: "Earlier meetings" });
    await note.filter({ hasText: "Your meetings from the earlier version could not be brought over: " + older +
                                 " could not be brought up to date" }).waitFor();
    assert.match(await note.textContent(), /duplicate column name: folder_path.*The earlier file was left as it was\.$/);
    await screenshots(page, "first-launch-not-imported");
    assert.deepEqual(readFileSync(older), before);
    // The new library works, and holds nothing of the file.
    assert.equal(app.sql("SELECT count(*) FROM meetings").trim(), "0");
    // The refused import's own answer is the only failed call.
    assert.deepEqual(errors.filter((e) => !/status of 422 .*\/invoke\/import_and_initialize_database/.test(e)), []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("set-up keeps its step: a reload resumes there, and the dictation road without a desktop offers the others", async () => {
  const app = new RunningApp({ env: modelServerEnv(server) });
  let context;
  try {
    // A speech model is on this computer already: dictation can be turned on.
    writeFileSync(join(app.folder("appdata/models"), "ggml-" + WHISPER_MODEL + ".bin"), modelBytes ??= whisperModelBytes(app.folder("fixtures")));
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    assert.equal((await app.call("get_onboarding_status")).body, null, "nothing kept before the first step is taken");
    await takeRoad(page, /^Dictation only/);
    const turnOn = page.getByRole("heading", { name: "Turn on dictation" });
    await turnOn.waitFor();
    const kept = await keptStatus(app, (k) => k !== null);
    assert.deepEqual({ ...kept, last_updated: null }, {
      version: "1.0", completed: false, current_step: 2, model_status: { parakeet: "not_downloaded", summary: "not_needed" },
      last_updated: null, hosted: false,
    });

    // A reload in the middle resumes at the same step of the same road.
    await page.reload();
    await turnOn.waitFor();
    const steps = page.getByRole("list", { name: "Set-up steps" });
    await eventually(async () => assert.equal(await steps.locator("[aria-current='step']").textContent(), "2 Turn on dictation"));
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true, "dictation is not on yet");

    // Without a desktop session the shortcut cannot be installed: the road says so at once, before
    // dictation is turned on, and offers the others and "Set up later".
    const why = page.getByRole("alert", { name: "Dictation cannot be tried here" });
    await why.filter({ hasText: "need an X11 desktop session" }).waitFor();
    await why.getByRole("button", { name: "Set up later" }).waitFor();
    await page.getByRole("button", { name: "Turn on dictation" }).click();
    await page.getByRole("status", { name: "Dictation" }).filter({ hasText: "Dictation is on, but its shortcut cannot work in this session." }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await screenshots(page, "first-launch-dictation-no-desktop");
    await why.getByRole("button", { name: "Record meetings instead" }).click();
    await page.getByRole("heading", { name: "Choose how speech is transcribed" }).waitFor();
    await keptStatus(app, (kept) => kept?.current_step === 2 && kept.model_status.summary === "not_downloaded");

    // Back at the choice, which a reload keeps too.
    await page.getByRole("button", { name: "Back" }).click();
    const meetings = page.getByRole("radio", { name: /^Record and transcribe meetings/ });
    await meetings.waitFor();
    await eventually(async () => assert.equal(await meetings.isChecked(), true));
    await keptStatus(app, (kept) => kept?.current_step === 1 && kept.model_status.summary === "not_downloaded");
    await page.reload();
    await page.getByRole("heading", { name: "How do you want to use vantiro log?" }).waitFor();
    await eventually(async () => assert.equal(await steps.locator("[aria-current='step']").textContent(), "1 Choose"));
    assert.deepEqual(errors, []);
  } finally {
    await context?.close();
    await app.stop();
  }
});

test("the vantiro account road signs in and transcribes with the account; Settings runs set-up again", async () => {
  const api = new VantiroService();
  await api.start();
  const app = new RunningApp({ env: { VANTIRO_API_BASE_URL: api.url } });
  let context;
  try {
    await app.start();
    context = await launchBrowser(app);
    const { page, errors } = await openPage(context, app.bridge.info.url);
    await library(page).filter({ hasText: "A new meeting library was created." }).waitFor();
    const summaryBefore = (await app.call("api_get_model_config")).body;
    await takeRoad(page, /^Use my vantiro account/);
    const finish = page.getByRole("button", { name: "Start using vantiro log" });
    await page.getByText("Sign in to your vantiro account first.").waitFor();
    assert.equal(await finish.isDisabled(), true);
    await screenshots(page, "first-launch-hosted-sign-in");
    await keptStatus(app, (kept) => kept?.hosted === true && kept.current_step === 2);

    await page.getByLabel("API key", { exact: true }).fill(API_KEY);
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByRole("group", { name: "Signed-in account" }).filter({ hasText: "Grace Hopper" }).waitFor();
    // The account's road asks about summaries too; later says they are not set up.
    await page.getByText("Download the built-in model first, or choose another way.").waitFor();
    assert.equal(await finish.isDisabled(), true);
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await page.getByText("Your vantiro account transcribes your meetings: recordings are sent to vantiro, and nothing is downloaded to this " +
                         "computer. Summaries are not set up yet: no summary is written until you choose a model in Settings \u2192 Summaries.").waitFor();
    await screenshots(page, "first-launch-hosted-signed-in");
    await afterSpeechCheck(page, "api_get_custom_transcript_config", () => finish.click());
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    assert.equal(await reminder(page).count(), 0, "the account's transcription is set up");

    // The account's own endpoint, sent with the account's key and user; the local models are not needed.
    assert.deepEqual((await app.call("api_get_custom_transcript_config")).body, {
      endpoint: api.url + "/v4/inference/v1", api_key: API_KEY, model: null, protocol: "openai",
      extra_headers: { "x-vantiro-api-user-id": USER_ID },
    });
    assert.deepEqual((await app.call("api_get_transcript_config")).body, { provider: "customEndpoint", model: "custom", apiKey: null });
    const status = (await app.call("get_onboarding_status")).body;
    assert.deepEqual({ ...status, last_updated: null }, {
      version: "1.0", completed: true, current_step: 4, model_status: { parakeet: "not_needed", summary: "not_needed" },
      last_updated: null, hosted: true,
    });
    assert.deepEqual((await app.call("api_get_model_config")).body, summaryBefore, "the summary settings stay as they were");
    assert.match(app.log, /Hosted mode — keeping vantiro cloud provider config, skipping local defaults/);

    // Settings runs set-up again from its first step; the account stays signed in.
    await page.goto(new URL("/settings.html#account", app.origin).href);
    const again = page.getByRole("region", { name: "Set-up", exact: true });
    await again.getByRole("button", { name: "Run set-up again" }).waitFor();
    await screenshots(page, "settings-setup-again", { of: again });
    await again.getByRole("button", { name: "Run set-up again" }).click();
    await page.waitForURL(/\/index\.html$/);
    await page.getByRole("heading", { name: "How do you want to use vantiro log?" }).waitFor();
    await library(page).filter({ hasText: "Your meeting library is ready." }).waitFor();
    assert.equal((await app.call("get_onboarding_status")).body, null);
    await takeRoad(page, /^Use my vantiro account/);
    await page.getByRole("group", { name: "Signed-in account" }).waitFor();
    await page.getByRole("radio", { name: /^Set up later/ }).check();
    await eventually(async () => assert.equal(await finish.isDisabled(), false));
    assert.deepEqual(errors, []);
  } finally {
    await context?.close();
    await app.stop();
    await api.stop();
  }
});
