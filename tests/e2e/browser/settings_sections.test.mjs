// The settings page as a person reads it, in a real browser against a real vantiro_log and loopback
// fakes: the list of views beside the page (a menu at its top in a narrow window) opens each view
// and marks the one shown, each view shorter than 1,500 px; changes are stored as they are made,
// also when the page is left at once; the summary model is one control, with no key asked for Ollama; the
// model cards of every kind look alike, speaker models go by plain words, and the buttons of one
// card are of one size. Every state is photographed in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";
import { ModelServer } from "./model_server.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { SIZES, screenshots } from "./screens.mjs";
import { openMoreModels, openSettingsView } from "./settings_view.mjs";

const BUILTIN_FILE = "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf";
const BUILTIN_NAME = "Gemma 4 E2B (Fast)";
const ollama = new OllamaFake(["llama3.2:3b", "qwen3:0.6b"]);
const server = new ModelServer();
let app;
let context;

before(async () => {
  await ollama.start();
  await server.start();
  const bytes = Buffer.alloc(3 * 1024 * 1024, 7);
  bytes.write("GGUF", 0, "latin1");
  server.put(BUILTIN_FILE, bytes);
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint, VANTIRO_BUILTIN_MODEL_MIRROR_URL: server.base,
                                VANTIRO_BUILTIN_MODEL_HUB_URL: server.base } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await ollama.stop();
  await server.stop();
});

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
const region = (page, name) => page.getByRole("region", { name });
// The bridge answers a refused command (a model list without a key) with 422, which the browser
// reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
const box = (locator) => locator.evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
});

// The window as it is, scrolled where the reader is, in both themes at both sizes.
async function windowShots(page, state, scrollTo) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await scrollTo();
      const file = screenshotPath(state + "-" + scheme + "-" + size.width + "x" + size.height + ".png");
      if (file) await page.screenshot({ path: file });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}

const VIEWS = ["Account", "Recordings", "Notifications", "Dictation", "Dictation history", "Transcription", "Speakers", "Summaries",
               "Summary templates", "Webhooks", "Where your data is kept"];
// The sections each view shows.
const SECTIONS_OF = {
  "Account": ["vantiro account", "Set-up"], "Recordings": ["Recordings"], "Notifications": ["Notifications"],
  "Dictation": ["Dictation"], "Dictation history": ["Dictation history"], "Transcription": ["Transcription", "Language", "Vocabulary"],
  "Speakers": ["Speaker models"], "Summaries": ["Summary model"], "Summary templates": ["Summary templates"], "Webhooks": ["Webhooks"],
  "Where your data is kept": ["Where your data is kept"],
};

// Until nothing says it is still reading.
const settled = (page) => page.waitForFunction(() =>
  !/Reading the|Looking for|Asking the|Listing the models/.test(document.querySelector("main")?.textContent ?? ""));

test("each view of the settings is chosen from a list beside it (a menu when narrow), marked, and shorter than 1,500 px", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await page.setViewportSize(SIZES[0]);
    await eventually(async () => assert.deepEqual(await nav.getByRole("link").allTextContents(), VIEWS));
    // The first view until another is chosen.
    await nav.getByRole("link", { name: "Account" }).and(page.locator("[aria-current='location']")).waitFor();
    for (const view of VIEWS) {
      await openSettingsView(page, view);
      for (const section of SECTIONS_OF[view]) await region(page, section).getByRole("heading", { name: section, exact: true }).waitFor();
      await settled(page);
      await eventually(async () => assert.equal(await nav.locator("[aria-current]").count(), 1));
      // Only the chosen view's sections are on the page.
      const headings = await page.locator(".settings-sections > section > h2, .settings-sections > .paired-sections > section > h2").allTextContents();
      assert.deepEqual(headings, SECTIONS_OF[view], view);
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      assert.ok(height < 1500, view + " is " + height + " px high");
      const { left } = await box(region(page, SECTIONS_OF[view][0]));
      await eventually(async () => assert.ok((await box(nav)).right <= left, "the list is beside " + view));
      await windowShots(page, "settings-view-" + view.toLowerCase().replace(/\W+/g, "-"), () => page.evaluate(() => scrollTo(0, 0)));
    }

    // A narrow window keeps each view as short, with the long catalogues folded.
    await page.setViewportSize(SIZES[1]);
    for (const view of VIEWS) {
      await openSettingsView(page, view);
      for (const section of SECTIONS_OF[view]) await region(page, section).getByRole("heading", { name: section, exact: true }).waitFor();
      await settled(page);
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      assert.ok(height < 1500, view + " is " + height + " px high at " + SIZES[1].width + " px");
    }
    await page.setViewportSize(SIZES[0]);

    // An address naming a section opens its view at that section, as the pages' links do.
    await page.evaluate(() => { location.hash = "diarization-heading"; });
    await nav.getByRole("link", { name: "Speakers" }).and(page.locator("[aria-current='location']")).waitFor();
    await region(page, "Speaker models").waitFor();

    // Narrow: a menu at the top names the view shown and stays in sight down the page.
    await page.setViewportSize(SIZES[1]);
    await openSettingsView(page, "Dictation");
    const menu = nav.getByRole("button", { name: "Settings: Dictation" });
    await menu.waitFor();
    await eventually(async () =>
      assert.equal(await nav.getByRole("link", { name: "Recordings" }).isVisible(), false, "the menu is closed"));
    await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
    const seen = await box(menu);
    assert.ok(seen.top >= 0 && seen.bottom <= SIZES[1].height, "the menu stays in sight");
    await menu.click();
    await nav.getByRole("link", { name: "Recordings" }).waitFor();
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("settings-menu-open-" + scheme + "-900x700.png");
      if (file) await page.screenshot({ path: file });
    }
    await page.emulateMedia({ colorScheme: "light" });
    await nav.getByRole("link", { name: "Summaries" }).click();
    await nav.getByRole("button", { name: "Settings: Summaries" }).waitFor();
    await eventually(async () =>
      assert.equal(await nav.getByRole("link", { name: "Recordings" }).isVisible(), false, "the menu closes on a choice"));
    await region(page, "Summary model").waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("every change is stored as it is made, without a Save button, and nothing is lost when the page is left at once", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    for (const view of VIEWS) {
      await openSettingsView(page, view);
      await settled(page);
      await eventually(async () =>
        assert.deepEqual(await page.locator("main").getByRole("button", { name: /^Save/ }).allTextContents(), [], view));
    }
    // A switch and typed words, then straight to another page.
    await openSettingsView(page, "Recordings");
    await region(page, "Recordings").getByRole("checkbox", { name: "Transcribe my microphone" }).uncheck();
    await openSettingsView(page, "Vocabulary");
    const words = region(page, "Vocabulary").getByRole("textbox", { name: "Words and names to recognise" });
    await words.click();
    await page.keyboard.type("Kubernetes\nvantiro");
    await page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Meetings" }).click();
    await page.waitForURL(/meetings\.html/);
    await eventually(async () => assert.equal((await app.call("get_recording_preferences")).body.transcribe_microphone, false));
    await eventually(async () => assert.deepEqual((await app.call("api_get_custom_vocabulary")).body, ["Kubernetes", "vantiro"]));

    // Back: the quiet mark after a change, and the refusal in words when the back end says no.
    await page.goto(new URL("/settings.html#recordings", app.origin).href);
    const recordings = region(page, "Recordings");
    await recordings.getByRole("checkbox", { name: "Transcribe my microphone" }).check();
    const mark = recordings.getByRole("status", { name: "Save state" });
    await mark.filter({ hasText: "Saved" }).waitFor();
    await screenshots(page, "settings-saved-mark", { of: recordings });
    await recordings.getByRole("textbox", { name: "Recordings folder" }).fill("not/absolute");
    await recordings.getByRole("alert").filter({ hasText: "Not saved: Choose an absolute recordings folder path" }).waitFor();
    await eventually(async () => assert.equal(await mark.textContent(), ""));
    await screenshots(page, "settings-save-refused", { of: recordings });
    await eventually(async () => assert.equal((await app.call("get_recording_preferences")).body.transcribe_microphone, true));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the summary model is one control: the provider's list with Other, a field only when asked, no key for Ollama", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Summaries");
    const summary = region(page, "Summary model");
    const provider = summary.getByRole("combobox", { name: "Summary provider" });
    // One control answers to the name, whatever the provider and its state.
    const controls = () => summary.getByLabel("Summary model", { exact: true }).count();

    await provider.selectOption({ label: "OpenAI" });
    await summary.getByLabel("API key for OpenAI").waitFor();
    // Without a key there is no list to ask for: the name is typed, and no error is raised.
    await summary.getByRole("textbox", { name: "Summary model" }).waitFor();
    await eventually(async () => assert.equal(await controls(), 1));
    await eventually(async () => assert.equal(await summary.locator("[role='alert'] .notice").count(), 0));
    await eventually(async () => assert.equal(await summary.getByRole("button", { name: "List models" }).isDisabled(), true));
    await screenshots(page, "settings-summary-openai-no-key", { of: summary });

    await provider.selectOption({ label: "Ollama" });
    const model = summary.getByRole("combobox", { name: "Summary model", disabled: false });
    await model.waitFor();
    await eventually(async () => assert.equal(await summary.getByLabel(/API key/).count(), 0, "Ollama asks for no key"));
    await eventually(async () => assert.deepEqual(await model.locator("option:not([disabled])").allTextContents(),
                                                  ["llama3.2:3b (1.9 GB)", "qwen3:0.6b (1.9 GB)", "Other model\u2026"]));
    await eventually(async () => assert.equal(await summary.getByRole("textbox", { name: "Model name" }).count(), 0));
    await eventually(async () => assert.equal(await controls(), 1));
    await model.selectOption("qwen3:0.6b");
    await screenshots(page, "settings-summary-ollama", { of: summary });

    await model.selectOption({ label: "Other model\u2026" });
    const other = summary.getByRole("textbox", { name: "Model name" });
    await other.fill("mistral-nemo:12b");
    await eventually(async () => assert.equal(await controls(), 1));
    await summary.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved: Ollama, mistral-nemo:12b" }).waitFor();
    await screenshots(page, "settings-summary-other", { of: summary });
    const stored = (await app.call("api_get_model_config")).body;
    assert.deepEqual([stored.provider, stored.model, stored.apiKey], ["ollama", "mistral-nemo:12b", null]);

    // A stored name the list does not hold comes back as the other name it is.
    await page.reload();
    await summary.getByRole("combobox", { name: "Summary model", disabled: false }).waitFor();
    await eventually(async () =>
      assert.equal(await summary.getByRole("textbox", { name: "Model name" }).inputValue(), "mistral-nemo:12b"));
    await eventually(async () =>
      assert.equal(await summary.getByRole("combobox", { name: "Summary model" }).locator("option:checked").textContent(),
                   "Other model\u2026"));

    // The built-in models run only what is on this computer: no other name, and a pointer to them.
    await provider.selectOption({ label: "Built-in model" });
    await summary.getByRole("note").filter({ hasText: "download one under More models below" }).waitFor();
    await eventually(async () => assert.equal(await controls(), 0));
    // Nothing is stored until a model is there to use.
    await eventually(async () => assert.equal((await app.call("api_get_model_config")).body.provider, "ollama"));
    await screenshots(page, "settings-summary-builtin-none", { of: summary });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

// Each card's buttons, as [width, height] per row of one card.
const buttonSizes = (list) => list.getByRole("listitem").evaluateAll((items) => items.map((item) =>
  [...item.querySelectorAll(".model-actions button")].map((b) => [Math.round(b.offsetWidth), Math.round(b.offsetHeight)])));

test("model cards of every kind look alike, speaker models go by plain words, and one card's buttons are of one size", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Speakers");
    await openMoreModels(region(page, "Speaker models"));
    const speakers = region(page, "Speaker models").getByRole("list", { name: "Speaker model list" });
    const cards = await speakers.getByRole("listitem").all();
    assert.equal(cards.length, 6);
    for (const card of cards) {
      const text = await card.textContent();
      assert.doesNotMatch(text, /Pyannote|ResNet|ERes2Net|CAM\+\+|NeMo|VoxCeleb|EER|embedding|diarization/i, text);
      await card.getByText(/^\d+ MB$/).waitFor();
      await card.getByText("Not downloaded", { exact: true }).waitFor();
    }
    await speakers.getByRole("listitem", { name: "All-in-one speaker finder" }).getByText("Recommended", { exact: true }).waitFor();
    await screenshots(page, "settings-speaker-models", { of: region(page, "Speaker models") });
    // Opens the catalogue holding `section`; the summary provider picks which one the Summaries view shows.
    const catalogue = async (section) => {
      await openSettingsView(page, section);
      if (section === "Built-in models" || section === "Ollama models") {
        await region(page, "Summary model").getByRole("combobox", { name: "Summary provider" })
          .selectOption({ label: section === "Ollama models" ? "Ollama" : "Built-in model" });
        await openMoreModels(region(page, "Summary model"));
      } else if (section !== "Speaker models") {
        await openMoreModels(region(page, "Speech models"));
      } else {
        await openMoreModels(region(page, "Speaker models"));
      }
      await region(page, section).getByRole("listitem").first().waitFor();
    };
    await catalogue("Parakeet models");
    await screenshots(page, "settings-parakeet-models", { of: region(page, "Parakeet models") });
    await catalogue("Ollama models");
    await region(page, "Ollama models").getByRole("listitem", { name: "Ollama model qwen3:0.6b" }).waitFor();
    await screenshots(page, "settings-ollama-models", { of: region(page, "Ollama models") });

    // The same card for speech, built-in, speaker and Ollama models: name, state, words, facts, buttons.
    for (const [section, list] of [["Whisper models", "Whisper model list"], ["Parakeet models", "Parakeet model list"],
                                   ["Built-in models", "Built-in models"], ["Speaker models", "Speaker model list"],
                                   ["Ollama models", "Ollama model list"]]) {
      await catalogue(section);
      const items = region(page, section).getByRole("list", { name: list }).getByRole("listitem");
      const shapes = await items.evaluateAll((all) => all.map((li) =>
        ["model-head", "model-facts", "model-actions"].every((c) => li.querySelector("." + c) !== null)));
      assert.ok(shapes.length > 0 && shapes.every(Boolean), section + " cards have a head, facts and actions");
      for (const row of await buttonSizes(region(page, section).getByRole("list", { name: list }))) {
        assert.ok(row.every(([w, h]) => w === row[0][0] && h === row[0][1]), section + ": buttons of one size " + JSON.stringify(row));
      }
      // A badge is as wide as its words.
      const badges = await region(page, section).locator(".model .badge").evaluateAll((all) => all.map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        return b.getBoundingClientRect().width - range.getBoundingClientRect().width;
      }));
      assert.ok(badges.length > 0 && badges.every((extra) => extra < 24), "badges wrap their words: " + badges.join(", "));
    }
    await catalogue("Built-in models");

    // A download in progress and a delete question take the card's actions' place.
    const builtin = region(page, "Built-in models");
    const row = builtin.getByRole("listitem", { name: BUILTIN_NAME });
    const held = server.hold(BUILTIN_FILE, 2 * 1024 * 1024);
    await row.getByRole("button", { name: "Download " + BUILTIN_NAME }).click();
    await held;
    await row.getByRole("progressbar", { name: "Download of " + BUILTIN_NAME }).and(page.locator("[aria-valuetext*='MB/s']")).waitFor();
    await screenshots(page, "settings-builtin-downloading", { of: builtin });
    server.release(BUILTIN_FILE);
    await builtin.getByRole("status", { name: "Built-in models notice" }).filter({ hasText: BUILTIN_NAME + " is downloaded." }).waitFor();
    await row.getByRole("button", { name: "Use " + BUILTIN_NAME + " for summaries" }).waitFor();
    const sizes = (await buttonSizes(builtin.getByRole("list", { name: "Built-in models" }))).find((r) => r.length === 2);
    assert.ok(sizes && sizes[0][0] === sizes[1][0], "Use and Delete are of one size: " + JSON.stringify(sizes));
    await screenshots(page, "settings-builtin-downloaded", { of: builtin });
    await row.getByRole("button", { name: "Delete " + BUILTIN_NAME }).click();
    await row.getByRole("group", { name: "Delete " + BUILTIN_NAME + "?" }).waitFor();
    await screenshots(page, "settings-builtin-delete-question", { of: builtin });
    await row.getByRole("button", { name: "Keep " + BUILTIN_NAME }).click();
    await row.getByRole("button", { name: "Use " + BUILTIN_NAME + " for summaries" }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    server.release(BUILTIN_FILE);
    await page.close();
  }
});

test("a long notice wraps beside its button, transcript text keeps one column, and an unknown address gets the not-found page", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Notifications");
    const language = region(page, "Notifications");
    await language.getByRole("button", { name: "Send a test notification" }).click();
    const notice = language.locator(".notices .notice");
    await notice.waitFor();
    // A long text, as an engine's error can be, with the notice's own button.
    await notice.locator("span").evaluate((s) => { s.textContent = "Test notification sent to the desktop. ".repeat(8); });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const [text, button] = [await box(notice.locator("span")), await box(notice.getByRole("button", { name: "Dismiss" }))];
      assert.ok(text.right <= button.left && button.top < text.bottom, "the button stays beside the words at " + size.width);
    }
    await screenshots(page, "settings-long-notice", { of: language });

    // The live transcript's text starts in one column, however long each line's label.
    const lefts = await page.evaluate(() => {
      const list = document.createElement("ol");
      list.className = "lines";
      for (const [source, time] of [["You", "9:05:01"], ["Everyone else", "10:15:22"], ["Me", "1:00"]]) {
        const line = document.createElement("li");
        line.className = "line";
        for (const [kind, words] of [["source", source], ["stamp", time], ["text", "words of the meeting"]]) {
          const part = document.createElement("span");
          part.className = kind;
          part.textContent = words;
          line.append(part);
        }
        list.append(line);
      }
      document.querySelector("main").prepend(list);
      const found = [...list.querySelectorAll(".text")].map((t) => t.getBoundingClientRect().left);
      list.remove();
      return found;
    });
    assert.ok(lefts.every((l) => l === lefts[0]), "transcript text in one column: " + lefts.join(", "));

    // The pages keep their short addresses; one that names no page says so.
    const settings = await fetch(app.origin + "/settings");
    assert.equal(settings.status, 200);
    assert.match(await settings.text(), /<title>Settings - vantiro log<\/title>/);
    const unknown = await fetch(app.origin + "/no-such-page");
    assert.equal(unknown.status, 404);
    assert.match(await unknown.text(), /<title>Page not found - vantiro log<\/title>/);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("where your data is kept: the library, recordings and model folders, with an Open button, which says plainly when there is no desktop to show it", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await openSettingsView(page, "Where your data is kept");
    const storage = region(page, "Where your data is kept");
    for (const name of ["meeting library", "recordings", "whisper models", "parakeet models"])
      await storage.getByRole("button", { name: "Open the " + name + " folder" }).waitFor();
    // The recordings and the built-in summary models are listed with the others.
    const terms = storage.getByRole("term");
    await eventually(async () => assert.deepEqual(await terms.allTextContents(),
                                                  ["Meeting library", "Recordings", "Whisper models", "Parakeet models", "Built-in summary models"]));
    const folder = (i) => storage.getByRole("definition").nth(i).locator("span");
    await eventually(async () => assert.match(await folder(1).textContent(), /vantiro-log-recordings|Music/));
    await eventually(async () => assert.match(await folder(4).textContent(), /\/models\/summary$/));
    await eventually(async () =>
      assert.match(await storage.getByRole("definition").first().textContent(), new RegExp(app.dataDir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))));
    // Headless the program has no file manager to hand the folder to, and says so beside it.
    await storage.getByRole("button", { name: "Open the whisper models folder" }).click();
    await storage.getByRole("alert").filter({ hasText: "Failed to open folder: the program runs without a desktop" }).waitFor();
    await eventually(async () => assert.equal(await storage.getByRole("alert").count(), 1));
    await windowShots(page, "settings-storage-no-desktop", () => page.evaluate(() => scrollTo(0, 0)));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});
