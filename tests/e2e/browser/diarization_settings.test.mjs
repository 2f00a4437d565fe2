// The speaker models of the settings page in a real browser against a real vantiro_log: the switch
// survives a restart, the end-to-end model's download shows its progress and is cancelled with its
// file, a pipeline is downloaded from its archive and its embedding file, and deleted; a generated
// end-to-end model is put to use and the memory it holds freed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { ModelServer } from "./model_server.mjs";
import { screenshots } from "./screens.mjs";
import { openMoreModels } from "./settings_view.mjs";

const MiB = 1024 * 1024;
const SORTFORMER = "All-in-one speaker finder";
const SORTFORMER_FILE = "nemotron3_diar_v3_int8.onnx";
const PIPELINE = "Small speaker finder for English";
const PIPELINE_ID = "pyannote-3.0+nemo-speakernet";

const server = new ModelServer();
let app;
let context;

// The release's segmentation archive: a folder with the model and its quantised copy.
function segmentationArchive(folder) {
  const inside = join(folder, "sherpa-onnx-pyannote-segmentation-3-0");
  mkdirSync(inside, { recursive: true });
  writeFileSync(join(inside, "model.onnx"), "");
  truncateSync(join(inside, "model.onnx"), 4 * MiB);
  writeFileSync(join(inside, "model.int8.onnx"), "small");
  const archive = join(folder, "segmentation.tar.bz2");
  execFileSync("tar", ["-cjf", archive, "-C", folder, "sherpa-onnx-pyannote-segmentation-3-0"]);
  return readFileSync(archive);
}

// `prepare` may fill the new program's folders before it starts.
async function startApp(prepare = () => {}) {
  app = new RunningApp({
    env: { VANTIRO_DIARIZATION_MIRROR_URL: server.base, VANTIRO_DIARIZATION_HUB_URL: server.base,
           VANTIRO_DIARIZATION_RELEASES_URL: server.base },
  });
  prepare(app);
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
}

before(async () => {
  await server.start();
  await startApp();
  server.put("sherpa-onnx-pyannote-segmentation-3-0.tar.bz2", segmentationArchive(app.folder("fixtures")));
  server.put("nemo_en_speakerverification_speakernet.onnx", 15 * MiB);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await server.stop();
});

// Opens the settings at one of their views; the token follows the view's name in the fragment.
const settingsUrl = (view = "speakers") => new URL("/settings.html#" + view + "&" + new URL(app.bridge.info.url).hash.slice(1), app.origin).href;
const section = (page) => page.getByRole("region", { name: "Speaker models" });
const row = (page, name) => section(page).getByRole("listitem", { name });
const notice = (page) => section(page).getByRole("status", { name: "Speaker model notice" });
// The bridge answers a refused command with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
const modelsDir = () => join(app.dataDir, "models", "diarization");

test("the speaker models are listed and the switch survives a restart", async () => {
  let { page, errors } = await openPage(context, settingsUrl());
  try {
    const list = section(page).getByRole("list", { name: "Speaker model list" });
    await row(page, SORTFORMER).getByText("Not downloaded").waitFor();
    await eventually(async () => assert.equal(await list.getByRole("listitem").count(), 6));
    await row(page, SORTFORMER).getByText("107 MB", { exact: true }).waitFor();
    const toggle = section(page).getByRole("checkbox", { name: "Tell speakers apart after each meeting" });
    await eventually(async () => assert.equal(await toggle.isChecked(), false));
    await toggle.check();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
  // The stored switch is what the next start restores.
  await eventually(() => assert.equal(JSON.parse(readFileSync(join(app.dataDir, "vantiro.json"), "utf8")).diarization_enabled, true));
  const stored = readFileSync(join(app.dataDir, "vantiro.json"));
  await context.close();
  await app.stop();
  await startApp((fresh) => writeFileSync(join(fresh.folder("appdata"), "vantiro.json"), stored));
  ({ page, errors } = await openPage(context, settingsUrl()));
  try {
    const toggle = section(page).getByRole("checkbox", { name: "Tell speakers apart after each meeting" });
    await page.waitForFunction(() => document.querySelector("#diarization-heading ~ label input")?.checked === true);
    await eventually(async () => assert.equal(await toggle.isChecked(), true));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the end-to-end model's download shows its progress and is cancelled with its file", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const model = row(page, SORTFORMER);
    // Not served yet: the failure is one plain sentence, the download's own text under Details.
    await model.getByRole("button", { name: "Download " + SORTFORMER }).click();
    const failed = section(page).getByRole("alert").filter({ hasText: SORTFORMER + " was not downloaded. The download server" });
    await failed.waitFor();
    await failed.getByRole("group").filter({ hasText: "Details" }).waitFor({ state: "attached" });
    assert.doesNotMatch(await failed.innerText(), /https?:|servers failed|Last error/);
    await model.getByText("Download failed", { exact: true }).or(model.getByText("Not downloaded", { exact: true })).waitFor();
    assert.doesNotMatch(await model.innerText(), /Error: /);
    await screenshots(page, "settings-speakers-download-failed", { of: section(page) });
    await failed.getByRole("button", { name: "Dismiss" }).click();

    // Served only now: the restart above, with the switch on, tried to move to this default already.
    server.put(SORTFORMER_FILE, 60 * MiB);
    const held = server.hold(SORTFORMER_FILE, 20 * MiB);
    await model.getByRole("button", { name: "Download " + SORTFORMER }).click();
    await held;
    const bar = model.getByRole("progressbar", { name: "Download of " + SORTFORMER });
    await bar.and(page.locator("[aria-valuetext*=' of 60.0 MB at ']")).waitFor();
    await model.getByText("Downloading model").waitFor();
    await model.getByRole("button", { name: "Cancel download of " + SORTFORMER }).click();
    // The download sees the request with its next chunk.
    server.release(SORTFORMER_FILE);
    await notice(page).filter({ hasText: "The download of " + SORTFORMER + " was cancelled." }).waitFor();
    await model.getByRole("button", { name: "Download " + SORTFORMER, disabled: false }).waitFor();
    await model.getByText("Not downloaded").waitFor();
    assert.deepEqual(readdirSync(join(modelsDir(), "nemotron-3-diarization")), []);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    server.release(SORTFORMER_FILE);
    await page.close();
  }
});

test("a pipeline is downloaded from its archive and embedding file, refused as engine, and deleted", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const model = row(page, PIPELINE);
    await model.getByRole("button", { name: "Download " + PIPELINE }).click();
    await notice(page).filter({ hasText: PIPELINE + " is downloaded." }).waitFor();
    await model.getByText("On this computer").waitFor();
    const dir = join(modelsDir(), PIPELINE_ID);
    assert.deepEqual(readdirSync(dir).sort(), ["embedding.onnx", "segmentation"]);
    assert.deepEqual(readdirSync(join(dir, "segmentation")), ["model.onnx"]);

    // Generated zeros are no model. A load asked for elsewhere (another window) fails in this view too.
    const elsewhere = await app.call("diarization_load_model", { modelId: PIPELINE_ID });
    assert.equal(elsewhere.status, 422);
    assert.match(elsewhere.body, /^Failed to load diarization model: /);
    const told = section(page).getByRole("alert").filter({ hasText: elsewhere.body });
    await told.waitFor();
    await told.getByRole("button", { name: "Dismiss" }).click();
    await told.waitFor({ state: "detached" });
    // Choosing it here fails in the loader's words and changes nothing.
    await model.getByRole("button", { name: "Use " + PIPELINE }).click();
    await section(page).getByRole("alert").filter({ hasText: "Failed to load diarization model: " }).waitFor();
    await eventually(async () => assert.equal((await app.call("diarization_get_current_model")).body, null));

    await model.getByRole("button", { name: "Delete " + PIPELINE }).click();
    await model.getByRole("button", { name: "Yes, delete " + PIPELINE }).click();
    await notice(page).filter({ hasText: PIPELINE + " was deleted." }).waitFor();
    await model.getByRole("button", { name: "Download " + PIPELINE }).waitFor();
    assert.equal(existsSync(dir), false);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the speaker model in use is freed from memory and comes back when used", async () => {
  // A small end-to-end model with the real graph, padded to the size its status asks for.
  const spec = join(app.root, "model.spec.json");
  writeFileSync(spec, JSON.stringify({
    pad: true,
    sortformer: { metadata: { chunk_len: "50", fifo_len: "10", spkcache_len: "24", right_context: "5", spkcache_update_period: "20" } },
  }));
  execFileSync("/usr/bin/python3", [join(process.cwd(), "..", "..", "fixtures", "diarization", "make_models.py"), spec,
                                    join(modelsDir(), "nemotron-3-diarization")]);
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const inUse = section(page).getByLabel("Speaker model in use");
    const free = section(page).getByRole("button", { name: "Free the memory the speaker models use" });
    await inUse.filter({ hasText: "No speaker model is in memory now: one is loaded the next time speakers are told apart." }).waitFor();
    await eventually(async () => assert.equal(await free.count(), 0));
    await openMoreModels(section(page));
    await row(page, SORTFORMER).getByRole("button", { name: "Use " + SORTFORMER }).click();
    await inUse.filter({ hasText: "In use: " + SORTFORMER + ". It stays in memory, ready for the next meeting." }).waitFor();
    await eventually(async () => assert.equal((await app.call("diarization_get_current_model")).body, "nemotron-3-diarization"));
    await screenshots(page, "settings-speaker-model-in-memory", { of: section(page) });

    await free.click();
    await notice(page).filter({ hasText: "The memory is freed. " + SORTFORMER +
                                         " is loaded again the next time speakers are told apart." }).waitFor();
    await inUse.filter({ hasText: "No speaker model is in memory now" }).waitFor();
    await eventually(async () => assert.equal(await free.count(), 0));
    await eventually(async () => assert.equal((await app.call("diarization_get_current_model")).body, null));
    // Still the chosen one: the next run loads it again.
    const store = JSON.parse(readFileSync(join(app.dataDir, "vantiro.json"), "utf8"));
    assert.equal(store.diarization_selected_model, "nemotron-3-diarization");
    await row(page, SORTFORMER).getByRole("button", { name: "Use " + SORTFORMER }).waitFor();
    await screenshots(page, "settings-speaker-model-freed", { of: section(page) });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});
