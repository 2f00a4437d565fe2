// The transcription settings in a real browser against a real vantiro_log: each engine choice,
// a cloud service's key and the custom endpoint are saved from the page and read back after a
// reload, keys are only ever shown as set, and the custom vocabulary comes back as it was kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage } from "./harness.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { WHISPER_MODEL } from "./speech_fixtures.mjs";

// The page's Ollama section lists the models of its server: a fake, so nothing else answers.
const ollama = new OllamaFake(["llama3.2:3b"]);
let app;
let context;

before(async () => {
  await ollama.start();
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await ollama.stop();
});

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
const section = (page) => page.getByRole("region", { name: "Transcription" });
const saved = (page, name) =>
  section(page).getByRole("status", { name: "Transcription notice" }).filter({ hasText: "Transcription settings saved: " + name + "." });
const engine = (page, name) => section(page).getByRole("radio", { name });
const save = (page) => section(page).getByRole("button", { name: "Save transcription settings" }).click();
const config = async () => (await app.call("api_get_transcript_config")).body;
// The bridge answers a refused command with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

test("the local engines are chosen with their model and read back after a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    await engine(page, "Whisper (on this computer)").check();
    await section(page).getByRole("combobox", { name: "Whisper model" }).selectOption(WHISPER_MODEL);
    await save(page);
    await saved(page, "Whisper (on this computer)").waitFor();
    assert.deepEqual(await config(), { provider: "localWhisper", model: WHISPER_MODEL, apiKey: null });

    await page.reload();
    await engine(page, "Whisper (on this computer)").and(page.locator(":checked")).waitFor();
    assert.equal(await section(page).getByRole("combobox", { name: "Whisper model" }).inputValue(), WHISPER_MODEL);

    await engine(page, "Parakeet (on this computer)").check();
    await section(page).getByRole("combobox", { name: "Parakeet model" }).selectOption("daduz-irarav-pro-int8");
    await save(page);
    await saved(page, "Parakeet (on this computer)").waitFor();
    await page.reload();
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    assert.deepEqual(await config(), { provider: "parakeet", model: "daduz-irarav-pro-int8", apiKey: null });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a stored choice that cannot be read is reported and replaced by saving a valid one", async () => {
  app.sql("UPDATE transcript_settings SET provider = 'foo' WHERE id = '1'");
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await section(page).getByRole("alert").filter({ hasText: "The stored transcription choice cannot be read: " }).waitFor();
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    await save(page);
    await saved(page, "Parakeet (on this computer)").waitFor();
    assert.equal((await config()).provider, "parakeet");
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("a cloud service's key is typed masked, stored protected and shown only as set", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, "Deepgram").check();
    const key = section(page).getByLabel("Deepgram API key");
    assert.equal(await key.getAttribute("type"), "password");
    const state = section(page).getByRole("status", { name: "Deepgram key" });
    await state.filter({ hasText: "No key set" }).waitFor();
    await section(page).getByRole("textbox", { name: "Model name" }).fill("nova-2");
    await key.fill("dg-secret-4711");
    await save(page);
    await saved(page, "Deepgram").waitFor();

    await page.reload();
    await engine(page, "Deepgram").and(page.locator(":checked")).waitFor();
    assert.equal(await section(page).getByRole("textbox", { name: "Model name" }).inputValue(), "nova-2");
    await state.filter({ hasText: /^Key set$/ }).waitFor();
    assert.equal(await section(page).getByLabel("Deepgram API key").inputValue(), "");
    assert.equal((await page.content()).includes("dg-secret-4711"), false);
    assert.deepEqual(await config(), { provider: "deepgram", model: "nova-2", apiKey: "dg-secret-4711" });
    assert.match(app.sql("SELECT deepgramApiKey FROM transcript_settings WHERE id = '1'"), /^vlsec1:/);
    assert.equal(app.log.includes("dg-secret-4711"), false);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("the custom endpoint is saved with its fields, selected, refused over plain http with a key, and keeps its key", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, "Custom cloud endpoint").check();
    const address = section(page).getByRole("textbox", { name: "Endpoint address" });
    await address.fill("http://stt.example/v1");
    await section(page).getByLabel("Endpoint API key (optional)").fill("ep-secret-0815");
    await save(page);
    await section(page).getByRole("alert").filter({ hasText: "An API key is not sent over plain http:// to another computer." }).waitFor();
    assert.equal((await app.call("api_get_custom_transcript_config")).body, null);

    await address.fill("  https://stt.example/v1 ");
    await section(page).getByRole("combobox", { name: "Request style" }).selectOption("deepgram");
    await section(page).getByRole("textbox", { name: "Endpoint model (optional)" }).fill("nova-3");
    await save(page);
    await saved(page, "Custom cloud endpoint").waitFor();

    await page.reload();
    await engine(page, "Custom cloud endpoint").and(page.locator(":checked")).waitFor();
    assert.equal(await address.inputValue(), "https://stt.example/v1");
    assert.equal(await section(page).getByRole("combobox", { name: "Request style" }).inputValue(), "deepgram");
    assert.equal(await section(page).getByRole("textbox", { name: "Endpoint model (optional)" }).inputValue(), "nova-3");
    await section(page).getByRole("status", { name: "Endpoint key" }).filter({ hasText: /^Key set$/ }).waitFor();
    assert.equal((await page.content()).includes("ep-secret-0815"), false);
    assert.deepEqual(await config(), { provider: "customEndpoint", model: "nova-3", apiKey: null });

    // Saved again without typing the key, the record keeps it.
    await section(page).getByRole("textbox", { name: "Endpoint model (optional)" }).fill("nova-3-general");
    await save(page);
    await saved(page, "Custom cloud endpoint").waitFor();
    assert.deepEqual((await app.call("api_get_custom_transcript_config")).body, {
      endpoint: "https://stt.example/v1", api_key: "ep-secret-0815", model: "nova-3-general", protocol: "deepgram", extra_headers: null,
    });
    assert.equal(app.sql("SELECT customTranscriptConfig FROM transcript_settings").includes("ep-secret-0815"), false);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("the custom vocabulary is saved as it was kept and read back after a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const vocabulary = page.getByRole("region", { name: "Vocabulary" });
    const terms = vocabulary.getByRole("textbox", { name: "Words and names to recognise" });
    await terms.and(page.locator(":enabled")).waitFor();
    await terms.fill(" Ravensworth \nravensworth\n\nQ3 OKRs");
    await vocabulary.getByRole("button", { name: "Save vocabulary" }).click();
    await vocabulary.getByRole("status", { name: "Vocabulary notice" }).filter({ hasText: "Vocabulary saved: 2 terms." }).waitFor();
    assert.equal(await terms.inputValue(), "Ravensworth\nQ3 OKRs");

    await page.reload();
    await page.waitForFunction(() => document.getElementById("custom-vocabulary")?.value === "Ravensworth\nQ3 OKRs");
    assert.deepEqual((await app.call("api_get_custom_vocabulary")).body, ["Ravensworth", "Q3 OKRs"]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
