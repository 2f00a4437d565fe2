// The built-in models in the settings page, in a real browser against a real vantiro_log whose
// model sources are a loopback file server: the catalogue with its recommendation, a download
// with progress and speed that is cancelled and then finished, its use for summaries, and its
// removal; the summary provider choice offers the built-in model, tells the chosen one's state and
// offers the best one downloaded when the chosen one is not there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { openMoreModels } from "./settings_view.mjs";
import { ModelServer } from "./model_server.mjs";
import { screenshots } from "./screens.mjs";

const FILE = "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf";
const NAME = "Gemma 4 E2B (Fast)";
const server = new ModelServer();
let app;
let context;
let bytes;

before(async () => {
  await server.start();
  bytes = Buffer.alloc(3 * 1024 * 1024, 7);
  bytes.write("GGUF", 0, "latin1");
  server.put(FILE, bytes);
  app = new RunningApp({ env: { VANTIRO_BUILTIN_MODEL_MIRROR_URL: server.base, VANTIRO_BUILTIN_MODEL_HUB_URL: server.base } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await server.stop();
});

// Opens the settings at one of their views; the token follows the view's name in the fragment.
const settingsUrl = (view = "summaries") => new URL("/settings.html#" + view + "&" + new URL(app.bridge.info.url).hash.slice(1), app.origin).href;
const section = (page) => page.getByRole("region", { name: "Built-in models" });
const notice = (page) => section(page).getByRole("status", { name: "Built-in models notice" });
// The bridge answers a refused command (the cancelled download, the Ollama list without a
// server) with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

test("a built-in model is downloaded with progress, cancelled, finished, used for summaries and deleted", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    // The onboarding chose the built-in model: its catalogue is behind "More models".
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "builtin-ai");
    await openMoreModels(page.getByRole("region", { name: "Summary model" }));
    const list = section(page).getByRole("list", { name: "Built-in models" });
    await list.getByRole("listitem", { name: "Gemma 4 E4B (Recommended)" }).waitFor();
    await eventually(async () =>
      assert.equal(await list.getByRole("listitem").count(), 3, "the legacy models stay hidden until downloaded"));
    const recommended = (await app.call("builtin_ai_get_recommended_model")).body;
    const recommendedName = recommended === "gemma4:e2b" ? NAME : "Gemma 4 E4B (Recommended)";
    await list.getByRole("listitem", { name: recommendedName }).getByText("Recommended for this computer").waitFor();

    const row = list.getByRole("listitem", { name: NAME });
    await row.getByText("Not downloaded", { exact: true }).waitFor();
    const held = server.hold(FILE, 2 * 1024 * 1024);
    await row.getByRole("button", { name: "Download " + NAME }).click();
    await held;
    const bar = row.getByRole("progressbar", { name: "Download of " + NAME });
    // The server has sent two thirds; the page shows them once the program has read them.
    await page.waitForFunction((label) => {
      const shown = document.querySelector(`progress[aria-label="${label}"]`);
      return shown && Number(shown.getAttribute("value")) >= 60 && /MB\/s/.test(shown.getAttribute("aria-valuetext"));
    }, "Download of " + NAME);
    await eventually(async () =>
      assert.match(await bar.getAttribute("aria-valuetext"), /^\d+ % — [\d.]+ of 3\.0 MB at [\d.]+ MB\/s$/));
    await row.getByRole("button", { name: "Cancel download of " + NAME }).click();
    await notice(page).filter({ hasText: "The download of " + NAME + " was cancelled." }).waitFor();
    await row.getByText("Not downloaded", { exact: true }).waitFor();
    server.release(FILE);

    await row.getByRole("button", { name: "Download " + NAME }).click();
    await notice(page).filter({ hasText: NAME + " is downloaded." }).waitFor();
    await row.getByText("On this computer", { exact: true }).waitFor();
    const models = join(app.dataDir, "models", "summary");
    assert.deepEqual(readFileSync(join(models, FILE)), bytes);
    assert.equal(existsSync(join(models, FILE + ".part")), false);

    await row.getByRole("button", { name: "Use " + NAME + " for summaries" }).click();
    await notice(page).filter({ hasText: "Summaries now use " + NAME + "." }).waitFor();
    await row.getByText("Used for summaries").waitFor();
    // The one control above shows the model now used.
    await eventually(async () =>
      assert.equal(await page.getByRole("region", { name: "Summary model" }).getByRole("combobox", { name: "Summary model" }).inputValue(),
                   "gemma4:e2b"));
    const config = (await app.call("api_get_model_config")).body;
    assert.deepEqual([config.provider, config.model], ["builtin-ai", "gemma4:e2b"]);

    await row.getByRole("button", { name: "Delete " + NAME }).click();
    await row.getByRole("button", { name: "Yes, delete " + NAME }).click();
    await notice(page).filter({ hasText: NAME + " was deleted." }).waitFor();
    await row.getByRole("button", { name: "Download " + NAME }).waitFor();
    assert.equal(existsSync(join(models, FILE)), false);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    server.release(FILE);
    await page.close();
  }
});

test("a download seen on another page is cancelled there and ends on both pages", async () => {
  const opened = async () => {
    const shown = await openPage(context, settingsUrl());
    await shown.page.waitForFunction(() => document.getElementById("summary-provider")?.value === "builtin-ai");
    await openMoreModels(shown.page.getByRole("region", { name: "Summary model" }));
    const row = section(shown.page).getByRole("list", { name: "Built-in models" }).getByRole("listitem", { name: NAME });
    await row.getByText("Not downloaded", { exact: true }).waitFor();
    return { ...shown, row };
  };
  const started = await opened();
  const watching = await opened();
  try {
    const held = server.hold(FILE, 2 * 1024 * 1024);
    await started.row.getByRole("button", { name: "Download " + NAME }).click();
    await held;
    // The other page follows the download through its events and can cancel it.
    await watching.row.getByRole("progressbar", { name: "Download of " + NAME }).waitFor();
    await watching.row.getByRole("button", { name: "Cancel download of " + NAME }).click();
    await notice(started.page).filter({ hasText: "The download of " + NAME + " was cancelled." }).waitFor();
    await started.row.getByText("Not downloaded", { exact: true }).waitFor();
    await watching.row.getByRole("progressbar", { name: "Download of " + NAME }).waitFor({ state: "detached" });
    await watching.row.getByRole("button", { name: "Download " + NAME }).waitFor();
    assert.deepEqual(unexpected(started.errors), []);
    assert.deepEqual(unexpected(watching.errors), []);
  } finally {
    server.release(FILE);
    await started.page.close();
    await watching.page.close();
  }
});

test("the summary provider choice offers the built-in model with the downloaded models", async () => {
  server.release(FILE);
  assert.equal((await app.call("builtin_ai_download_model", { modelName: "gemma4:e2b" })).status, 200);
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const summary = page.getByRole("region", { name: "Summary model" });
    const provider = summary.getByRole("combobox", { name: "Summary provider" });
    await provider.waitFor();
    await provider.selectOption("builtin-ai");
    // The list is asked for again when the provider is chosen: the control waits for it, disabled.
    const listed = summary.getByRole("combobox", { name: "Summary model", disabled: false });
    await listed.waitFor();
    await eventually(async () => assert.deepEqual(await listed.locator("option:not([disabled])").allTextContents(), [NAME]));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the chosen built-in model tells its state, and the best one downloaded is offered when the chosen one is not there", async () => {
  const save = (provider, model) => app.call("api_save_model_config", { provider, model, whisperModel: "large-v3", apiKey: null,
                                                                       ollamaEndpoint: null });
  const stored = async () => {
    const config = (await app.call("api_get_model_config")).body;
    return [config.provider, config.model];
  };
  // Downloaded by the test before, grown to the size a scan of the folder accepts (sparse on disk).
  truncateSync(join(app.dataDir, "models", "summary", FILE), 2400 * 1024 * 1024);
  // The larger model is chosen but not there.
  assert.equal((await save("builtin-ai", "gemma4:e4b")).status, 200);
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const summary = page.getByRole("region", { name: "Summary model" });
    const about = summary.getByLabel("About the chosen model");
    await about.filter({ hasText: "Gemma 4 E4B (Recommended) is chosen, but it is not on this computer yet: " +
                                  "download it under More models below." }).waitFor();
    await screenshots(page, "settings-summary-builtin-missing", { of: summary });
    await about.getByRole("button", { name: "Use " + NAME + " instead" }).click();
    const mark = summary.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved: Built-in model, gemma4:e2b" });
    await mark.waitFor();
    await eventually(async () => assert.deepEqual(await stored(), ["builtin-ai", "gemma4:e2b"]));
    await about.filter({ hasText: "On this computer" }).filter({ hasText: "2.6 GB" }).waitFor();
    await eventually(async () =>
      assert.equal(await summary.getByRole("combobox", { name: "Summary model" }).inputValue(), "gemma4:e2b"));
    await screenshots(page, "settings-summary-builtin-chosen", { of: summary });

    // With another provider stored, the built-in one starts again at the best model downloaded.
    assert.equal((await save("openai", "gpt-4o-mini")).status, 200);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("summary-provider")?.value === "openai");
    await summary.getByRole("combobox", { name: "Summary provider" }).selectOption("builtin-ai");
    await mark.waitFor();
    await eventually(async () => assert.deepEqual(await stored(), ["builtin-ai", "gemma4:e2b"]));
    await about.filter({ hasText: "On this computer" }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("a built-in download that fails offline is told as a failed download, not as a damaged file", async () => {
  // Nothing listens on the model servers' port: the computer is offline for them.
  const offline = new RunningApp({ env: { VANTIRO_BUILTIN_MODEL_MIRROR_URL: "http://127.0.0.1:9", VANTIRO_BUILTIN_MODEL_HUB_URL: "http://127.0.0.1:9" } });
  let browser;
  try {
    await offline.start();
    await offline.initializeDatabase();
    browser = await launchBrowser(offline);
    const url = new URL("/settings.html#summaries&" + new URL(offline.bridge.info.url).hash.slice(1), offline.origin).href;
    const { page, errors } = await openPage(browser, url);
    const summary = page.getByRole("region", { name: "Summary model" });
    const about = summary.getByLabel("About the chosen model");
    await about.filter({ hasText: "is not on this computer yet" }).waitFor();
    await openMoreModels(summary);
    const card = section(page).getByRole("listitem", { name: "Gemma 4 E4B (Recommended)" });
    await card.getByRole("button", { name: "Download Gemma 4 E4B (Recommended)" }).click();
    // One plain sentence; the download's own text, with its address, only under Details.
    const failed = section(page).getByRole("alert").filter({ hasText: "Gemma 4 E4B (Recommended) was not downloaded. " +
                                                                      "The download server could not be reached. Check the internet connection." });
    await failed.waitFor();
    await failed.getByRole("group").filter({ hasText: "Details" }).waitFor({ state: "attached" });
    assert.doesNotMatch(await failed.innerText(), /all download servers|127\.0\.0\.1/);
    await card.getByText("Not downloaded: the last download failed").waitFor();
    await card.getByText("Last download: The download server could not be reached. Check the internet connection.").waitFor();
    // Read again, the settings say what happened: not downloaded, the last download failed, and why.
    await page.reload();
    await about.filter({ hasText: "Gemma 4 E4B (Recommended) is chosen, but it is not on this computer: its last download failed. " +
                                  "The download server could not be reached. Check the internet connection. Download it again under More models below." }).waitFor();
    assert.doesNotMatch(await about.textContent(), /damaged/);
    assert.equal(existsSync(join(offline.dataDir, "models", "summary", "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf")), false);
    await screenshots(page, "settings-summary-builtin-download-failed", { of: summary });

    // With another provider saved, choosing the built-in one without a model says that it is not saved.
    assert.equal((await offline.call("api_save_model_config", { provider: "ollama", model: "llama3.2", whisperModel: "large-v3",
                                                                apiKey: null, ollamaEndpoint: null })).status, 200);
    await page.reload();
    const provider = summary.getByRole("combobox", { name: "Summary provider" });
    await eventually(async () => assert.equal(await provider.inputValue(), "ollama"));
    await provider.selectOption("builtin-ai");
    await summary.getByRole("note").filter({ hasText: "so the built-in model is not saved as the summary provider until one is there" }).waitFor();
    await screenshots(page, "settings-summary-builtin-not-saved", { of: summary });
    await page.reload();
    await eventually(async () => assert.equal(await provider.inputValue(), "ollama"));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await browser?.close();
    await offline.stop();
  }
});
