// The settings page in a real browser against a real vantiro_log: recording preferences and the
// transcription language are saved, speech models are downloaded from a loopback file server
// with their progress, used, cancelled and deleted, a failed one is retried from its card, and an
// Ollama-style fake's models are listed, pulled and deleted, the chosen one with the window it has.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { ModelServer } from "./model_server.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import {
  PARAKEET_HELD_FILE, PARAKEET_MODEL, WHISPER_MODEL, modelServerEnv, putParakeetModel, serveParakeetModel, whisperModelBytes,
} from "./speech_fixtures.mjs";
import { screenshots } from "./screens.mjs";

// The names the page gives the two models.
import { openMoreModels, openSettingsView } from "./settings_view.mjs";
const WHISPER_NAME = "Whisper Tiny (compressed)";
const PARAKEET_NAME = "Parakeet Pro";
const server = new ModelServer();
const ollama = new OllamaFake(["llama3.2:3b"], null, { contexts: { "qwen3:0.6b": 40960 } });
let app;
let context;
let modelBytes;

before(async () => {
  await server.start();
  await ollama.start();
  app = new RunningApp({ env: { ...modelServerEnv(server), VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint } });
  await app.start();
  await app.initializeDatabase();
  modelBytes = whisperModelBytes(app.folder("fixtures"));
  server.put("ggml-" + WHISPER_MODEL + ".bin", modelBytes);
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await server.stop();
  await ollama.stop();
});

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
const region = (page, name) => page.getByRole("region", { name });
const notice = (page, section) => region(page, section).getByRole("status", { name: section.split(" ")[0] + " notice" });
// A section's quiet mark once its last change is stored.
const saved = (page, section, words = "Saved") => region(page, section).getByRole("status", { name: "Save state" }).filter({ hasText: words });
// The bridge answers a refused command with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

test("recording preferences are saved as they change, survive a reload, and a refused folder is shown in the command's words", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Recordings");
    const recordings = region(page, "Recordings");
    const folder = recordings.getByRole("textbox", { name: "Recordings folder" });
    await folder.waitFor();
    const chosen = app.folder("home/Meetings");
    const before = (await app.call("get_recording_preferences")).body.save_folder;
    const note = recordings.getByRole("status", { name: "Recordings folder note" });

    await screenshots(page, "settings-recordings-folder", { of: recordings });
    // No window here, so no folder dialog: the page says so and the typed path takes over.
    await recordings.getByRole("button", { name: "Choose\u2026" }).click();
    await note.filter({ hasText: "No folder chooser can open here. Type the folder's path instead." }).waitFor();
    await recordings.getByRole("button", { name: "Choose\u2026" }).waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.id === "save-folder");

    // The folder rule's refusals, and where recordings go meanwhile.
    for (const [typed, refusal] of [
      ["relative/folder", "Choose an absolute recordings folder path"],
      [join(chosen, "gone"), "Recordings folder is unavailable. Connect the drive or choose another folder: " + join(chosen, "gone")],
    ]) {
      await folder.fill(typed);
      await recordings.getByRole("alert").filter({ hasText: "Not saved: " + refusal }).waitFor();
      await note.filter({ hasText: "Recordings still go to " + before + "." }).waitFor();
      assert.equal((await app.call("get_recording_preferences")).body.save_folder, before);
    }
    await screenshots(page, "settings-recordings-folder-refused", { of: recordings });

    await folder.fill(chosen);
    await recordings.getByRole("combobox", { name: "Audio format" }).selectOption("wav");
    await recordings.getByRole("checkbox", { name: "Stop by itself after a long silence" }).uncheck();
    await saved(page, "Recordings").waitFor();
    await recordings.getByRole("alert").filter({ hasText: "Not saved" }).waitFor({ state: "detached" });
    await eventually(async () => assert.equal(await recordings.getByRole("button", { name: /Save/ }).count(), 0));

    await page.reload();
    await page.waitForFunction((v) => document.getElementById("save-folder")?.value === v, chosen);
    await eventually(async () =>
      assert.equal(await recordings.getByRole("combobox", { name: "Audio format" }).inputValue(), "wav"));
    await eventually(async () =>
      assert.equal(await recordings.getByRole("checkbox", { name: "Stop by itself after a long silence" }).isChecked(), false));
    await eventually(async () =>
      assert.equal(await recordings.getByRole("checkbox", { name: "Save the audio while recording" }).isChecked(), true));
    const stored = (await app.call("get_recording_preferences")).body;
    assert.deepEqual([stored.save_folder, stored.file_format, stored.auto_stop_on_silence], [chosen, "wav", false]);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("a Whisper model is downloaded with its progress, put to use and deleted", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Whisper models");
    await openMoreModels(region(page, "Speech models"));
    const whisper = region(page, "Whisper models");
    const row = whisper.getByRole("listitem", { name: WHISPER_NAME });
    const file = "ggml-" + WHISPER_MODEL + ".bin";
    // A file the server ends early is refused, and the card says so.
    server.put(file, modelBytes.subarray(0, 10 << 20));
    await row.getByRole("button", { name: "Download " + WHISPER_NAME }).click();
    const problem = row.getByRole("alert", { name: "Download problem of " + WHISPER_NAME });
    await problem.filter({ hasText: "The download was incomplete (10 of 31 MB). Try again." }).waitFor();
    await screenshots(page, "settings-whisper-download-short", { of: whisper });
    server.put(file, modelBytes);
    const held = server.hold(file, Math.floor(modelBytes.length * 0.6));
    await problem.getByRole("button", { name: "Retry the download of " + WHISPER_NAME }).click();
    await held;
    const bar = row.getByRole("progressbar", { name: "Download of " + WHISPER_NAME });
    await bar.and(page.locator("[aria-valuetext*='MB/s']")).waitFor();
    await eventually(async () => assert.ok(Number(await bar.getAttribute("value")) >= 50));
    server.release(file);
    await row.getByText("On this computer").waitFor();
    await notice(page, "Whisper models").filter({ hasText: WHISPER_NAME + " is downloaded." }).waitFor();

    await row.getByRole("button", { name: "Use " + WHISPER_NAME }).click();
    await row.getByText("In use").waitFor();
    await eventually(async () => assert.equal((await app.call("whisper_get_current_model")).body, WHISPER_MODEL));

    await row.getByRole("button", { name: "Delete " + WHISPER_NAME }).click();
    await row.getByRole("button", { name: "Yes, delete " + WHISPER_NAME }).click();
    await notice(page, "Whisper models").filter({ hasText: WHISPER_NAME + " was deleted." }).waitFor();
    await row.getByRole("button", { name: "Download " + WHISPER_NAME }).waitFor();
    const models = (await app.call("whisper_get_models_directory")).body;
    assert.equal(existsSync(join(models, file)), false);
    // The refused download was answered 422, which the browser reports.
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("a Parakeet download shows megabytes and speed and is cancelled with its files", async () => {
  const held = serveParakeetModel(server, 16 * 1024 * 1024);
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Parakeet models");
    await openMoreModels(region(page, "Speech models"));
    const row = region(page, "Parakeet models").getByRole("listitem", { name: PARAKEET_NAME });
    await row.getByRole("button", { name: "Download " + PARAKEET_NAME }).click();
    await held;
    const bar = row.getByRole("progressbar", { name: "Download of " + PARAKEET_NAME });
    await bar.and(page.locator("[aria-valuetext*=' of 764 MB at ']")).waitFor();
    await eventually(async () =>
      assert.match(await bar.getAttribute("aria-valuetext"), /^\d+ % — [1-9][\d.]* of 764 MB at [\d.]+ MB\/s$/));

    await row.getByRole("button", { name: "Cancel download of " + PARAKEET_NAME }).click();
    await notice(page, "Parakeet models").filter({ hasText: "was cancelled" }).waitFor();
    // Enabled again once the cancel has answered, after it removed the model's folder.
    await row.getByRole("button", { name: "Download " + PARAKEET_NAME, disabled: false }).waitFor();
    await row.getByText("Not downloaded").waitFor();
    const models = (await app.call("parakeet_get_models_directory")).body;
    assert.equal(existsSync(join(models, PARAKEET_MODEL)), false);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    server.release(PARAKEET_HELD_FILE);
    await page.close();
  }
});

test("a failed Parakeet download is told in its card and retried from there", async () => {
  // The first file fails at once, before the large weights are fetched.
  putParakeetModel(server, ["encoder-model.int8.onnx"]);
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Parakeet models");
    await openMoreModels(region(page, "Speech models"));
    const parakeet = region(page, "Parakeet models");
    const row = parakeet.getByRole("listitem", { name: PARAKEET_NAME });
    await row.getByRole("button", { name: "Download " + PARAKEET_NAME }).click();
    const problem = row.getByRole("alert", { name: "Download problem of " + PARAKEET_NAME });
    await problem.filter({ hasText: "The download server did not hand out the model (error 404)." }).waitFor({ timeout: 60000 });
    await row.getByText("Download failed", { exact: true }).waitFor();
    // Told once, beside the model, not again above the list.
    await eventually(async () => assert.equal(await notice(page, "Parakeet models").count(), 0));
    await screenshots(page, "settings-parakeet-download-failed", { of: parakeet });

    putParakeetModel(server);
    const before = server.requests.length;
    await problem.getByRole("button", { name: "Retry the download of " + PARAKEET_NAME }).click();
    await notice(page, "Parakeet models").filter({ hasText: PARAKEET_NAME + " is downloaded." }).waitFor({ timeout: 60000 });
    await row.getByText("On this computer", { exact: true }).waitFor();
    await eventually(async () => assert.equal(await problem.count(), 0));
    assert.match(app.log, new RegExp("Retrying download for: " + PARAKEET_MODEL));
    assert.equal(server.requests.slice(before).filter((r) => r.name === "encoder-model.int8.onnx").length, 1);
    const models = (await app.call("parakeet_get_models_directory")).body;
    assert.equal(existsSync(join(models, PARAKEET_MODEL, "encoder-model.int8.onnx")), true);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("Ollama models are listed, pulled with progress and deleted on the server", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Ollama models");
    await region(page, "Summary model").getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Ollama" });
    await openMoreModels(region(page, "Summary model"));
    const section = region(page, "Ollama models");
    const list = section.getByRole("list", { name: "Ollama model list" });
    await list.getByRole("listitem", { name: "Ollama model llama3.2:3b" }).filter({ hasText: "1.9 GB" }).waitFor();

    ollama.holdPulls();
    await section.getByRole("textbox", { name: "Model to download" }).fill("qwen3:0.6b");
    await section.getByRole("button", { name: "Download from Ollama" }).click();
    await section.getByRole("progressbar", { name: "Download of qwen3:0.6b" }).and(page.locator("[value='50']")).waitFor();
    ollama.releasePulls();
    await notice(page, "Ollama models").filter({ hasText: "Ollama model qwen3:0.6b is downloaded." }).waitFor();
    await list.getByRole("listitem", { name: "Ollama model qwen3:0.6b" }).waitFor();

    await list.getByRole("button", { name: "Delete llama3.2:3b" }).click();
    await list.getByRole("button", { name: "Yes, delete llama3.2:3b" }).click();
    await notice(page, "Ollama models").filter({ hasText: "Ollama model llama3.2:3b was deleted." }).waitFor();
    await list.getByRole("listitem", { name: "Ollama model llama3.2:3b" }).waitFor({ state: "detached" });
    assert.deepEqual(ollama.requests.filter((r) => r.method !== "GET").map((r) => [r.method, r.url, r.body.name]),
                     [["POST", "/api/pull", "qwen3:0.6b"], ["DELETE", "/api/delete", "llama3.2:3b"]]);
    assert.deepEqual(errors, []);
  } finally {
    ollama.releasePulls();
    await page.close();
  }
});

test("an Ollama pull that ends or fails after its page was opened again says so there", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  const section = region(page, "Ollama models");
  const open = async () => {
    await openSettingsView(page, "Ollama models");
    await region(page, "Summary model").getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Ollama" });
    await openMoreModels(region(page, "Summary model"));
    await section.getByRole("list", { name: "Ollama model list" }).waitFor();
  };
  // Starts a held pull of `name`, opens the page again and lets the pull go on.
  const pullAcrossReload = async (name) => {
    ollama.holdPulls();
    await section.getByRole("textbox", { name: "Model to download" }).fill(name);
    await section.getByRole("button", { name: "Download from Ollama" }).click();
    await section.getByRole("progressbar", { name: "Download of " + name }).and(page.locator("[value='50']")).waitFor();
    await page.reload();
    await open();
    ollama.releasePulls();
  };
  try {
    await open();
    await pullAcrossReload("phi3:mini");
    await notice(page, "Ollama models").filter({ hasText: "Ollama model phi3:mini is downloaded." }).waitFor();
    await section.getByRole("listitem", { name: "Ollama model phi3:mini" }).waitFor();
    await section.getByRole("progressbar").waitFor({ state: "detached" });

    ollama.pullFailures["broken:1b"] = "pull model manifest: file does not exist";
    await pullAcrossReload("broken:1b");
    await section.getByRole("alert").filter({ hasText: "Ollama model broken:1b was not downloaded: Ollama error: pull model manifest: file does not exist" }).waitFor();
    await section.getByRole("progressbar").waitFor({ state: "detached" });
    await screenshots(page, "settings-ollama-pull-failed", { of: section });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    ollama.releasePulls();
    await page.close();
  }
});

test("the chosen Ollama model says how much of a meeting it reads at once, as its server tells", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Summaries");
    const summary = region(page, "Summary model");
    await summary.getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Ollama" });
    const model = summary.getByRole("combobox", { name: "Summary model", disabled: false });
    await model.selectOption("qwen3:0.6b");
    const about = summary.getByLabel("About the chosen model");
    await about.filter({ hasText: "Reads up to 40,960 tokens at once: meetings up to about 3 hours are summarised in one pass, " +
                                  "longer ones in parts." }).waitFor();
    assert.deepEqual(ollama.requests.filter((r) => r.url === "/api/show").map((r) => r.body), [{ name: "qwen3:0.6b", verbose: true }]);
    await screenshots(page, "settings-summary-ollama-window", { of: summary });

    // A name the server does not hold has no window to tell.
    await model.selectOption({ label: "Other model\u2026" });
    await summary.getByRole("textbox", { name: "Model name" }).fill("llama3.1:8b");
    await about.waitFor({ state: "detached" });

    // The stored choice tells it again when the page opens.
    await model.selectOption("qwen3:0.6b");
    await summary.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved: Ollama, qwen3:0.6b" }).waitFor();
    await page.reload();
    await about.filter({ hasText: "40,960 tokens" }).waitFor();

    // A server at the address that does not answer as Ollama is said so, with no figure.
    ollama.notOllama = true;
    ollama.models.push({ name: "mirror:1b", model: "mirror:1b", modified_at: "2026-01-05T10:00:00Z", size: 1_000_000 });
    await page.reload();
    await model.selectOption("mirror:1b");
    await about.filter({ hasText: "does not answer as Ollama (it answered HTTP 500" }).waitFor();
    assert.equal(await about.filter({ hasText: "tokens" }).count(), 0);
    await screenshots(page, "settings-summary-not-ollama", { of: summary });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    ollama.notOllama = false;
    ollama.models = ollama.models.filter((m) => m.name !== "mirror:1b");
    await page.close();
  }
});

test("the transcription language is saved and handed to the back end again when a page opens", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Language");
    const language = region(page, "Language").getByRole("combobox", { name: "Transcription language" });
    await language.selectOption({ label: "German" });
    await saved(page, "Language").waitFor();
    assert.equal(app.log.split("Setting language preference to: de").length - 1, 1);
    await page.reload();
    await eventually(async () => assert.equal(await language.inputValue(), "de"));
    // A newly opened page tells the back end again, which forgets the choice when it stops.
    await app.waitForLog(/(Setting language preference to: de[\s\S]*){2}/);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
