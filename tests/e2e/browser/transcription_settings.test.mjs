// The transcription settings in a real browser against a real vantiro_log: each engine choice is
// saved from the page and read back after a reload; a cloud service is checked against a loopback
// speech service and saved as the custom endpoint, which imports then use; a key-only choice of
// an earlier version is set up properly; keys are only ever shown as set; and the custom
// vocabulary comes back as it was kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { screenshots } from "./screens.mjs";
import { WHISPER_MODEL } from "./speech_fixtures.mjs";

// The page's Ollama section lists the models of its server: a fake, so nothing else answers.
const ollama = new OllamaFake(["llama3.2:3b"]);
const HEARD = "ask not what your country can do for you";
const cloud = new CloudTranscriptionFake(HEARD);
let app;
let context;

before(async () => {
  await ollama.start();
  await cloud.start();
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await ollama.stop();
  await cloud.stop();
});

// Opens the settings at one of their views; the token follows the view's name in the fragment.
const settingsUrl = (view = "transcription") => new URL("/settings.html#" + view + "&" + new URL(app.bridge.info.url).hash.slice(1), app.origin).href;
const section = (page) => page.getByRole("region", { name: "Transcription" });
// Each change is stored as it is made; the section's mark names what was stored last.
const saved = (page, name) =>
  section(page).getByRole("status", { name: "Save state" }).filter({ hasText: new RegExp("^\u2713 Saved: " + name.replace(/[()]/g, "\\$&") + "$") });
const engine = (page, name) => section(page).getByRole("radio", { name });
// Leaves the field being typed in, which stores a typed key.
const save = (page) => page.evaluate(() => document.activeElement?.blur());
const config = async () => (await app.call("api_get_transcript_config")).body;
// The bridge answers a refused command with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

test("the local engines are chosen with their model and read back after a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    const parakeetModel = section(page).getByRole("combobox", { name: "Parakeet model" });
    await parakeetModel.locator("option", { hasText: "Canary" }).waitFor({ state: "attached" });
    // Models go by names a person understands, never by their catalogue id.
    await eventually(async () => assert.equal(await parakeetModel.locator("option:checked").textContent(), "Parakeet Pro"));
    await screenshots(page, "settings-transcription-parakeet", { of: section(page) });
    await engine(page, "Whisper (on this computer)").check();
    await section(page).getByRole("combobox", { name: "Whisper model" }).selectOption(WHISPER_MODEL);
    await eventually(async () =>
      assert.equal(await section(page).getByRole("combobox", { name: "Whisper model" }).locator("option:checked").textContent(),
                   "Whisper Tiny (compressed)"));
    await screenshots(page, "settings-transcription-whisper", { of: section(page) });
    await save(page);
    await saved(page, "Whisper (on this computer)").waitFor();
    await eventually(async () =>
      assert.deepEqual(await config(), { provider: "localWhisper", model: WHISPER_MODEL, apiKey: null }));

    await page.reload();
    await engine(page, "Whisper (on this computer)").and(page.locator(":checked")).waitFor();
    await eventually(async () =>
      assert.equal(await section(page).getByRole("combobox", { name: "Whisper model" }).inputValue(), WHISPER_MODEL));

    await engine(page, "Parakeet (on this computer)").check();
    await section(page).getByRole("combobox", { name: "Parakeet model" }).selectOption("daduz-irarav-pro-int8");
    await save(page);
    await saved(page, "Parakeet (on this computer)").waitFor();
    await page.reload();
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    await eventually(async () =>
      assert.deepEqual(await config(), { provider: "parakeet", model: "daduz-irarav-pro-int8", apiKey: null }));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a stored choice that cannot be read is reported and replaced by choosing a valid one", async () => {
  app.sql("UPDATE transcript_settings SET provider = 'foo' WHERE id = '1'");
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await section(page).getByRole("alert").filter({ hasText: "The stored transcription choice cannot be read: " }).waitFor();
    await engine(page, "Parakeet (on this computer)").and(page.locator(":checked")).waitFor();
    // Nothing is stored by reading; a choice made is.
    assert.equal(app.sql("SELECT provider FROM transcript_settings").trim(), "foo");
    await engine(page, "Whisper (on this computer)").check();
    await engine(page, "Parakeet (on this computer)").check();
    await saved(page, "Parakeet (on this computer)").waitFor();
    await eventually(async () => assert.equal((await config()).provider, "parakeet"));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

const service = (page) => section(page).getByRole("combobox", { name: "Service", exact: true });
const address = (page) => section(page).getByRole("textbox", { name: "Service address" });
const model = (page) => section(page).getByRole("textbox", { name: "Model" });
const key = (page) => section(page).getByLabel("API key", { exact: true });
const keyState = (page) => section(page).getByRole("status", { name: "Service key" });
const checkResult = (page) => section(page).getByRole("status", { name: "Connection check" });
const stored = async () => (await app.call("api_get_custom_transcript_config")).body;

test("a speech server's own /inference address is checked as it stands, and the check says so", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, /A transcription service/).check();
    await service(page).selectOption({ label: "Another service" });
    await address(page).fill(cloud.origin + "/inference");
    await section(page).getByRole("button", { name: "Check connection" }).click();
    await checkResult(page).filter({ hasText: "Connected: the service transcribed a test recording. It answers at the " +
                                              "speech server's own address (" + cloud.origin + "/inference), which is used as it stands." }).waitFor();
    assert.equal(cloud.requests.at(-1).path, "/inference");
    await screenshots(page, "settings-transcription-inference-address", { of: section(page) });

    // A bare address (no path) that answers only at its /inference is found there and put in the field.
    await address(page).fill(cloud.origin);
    await section(page).getByRole("button", { name: "Check connection" }).click();
    await checkResult(page).filter({ hasText: "Connected: the service transcribed a test recording. It answers at its own " +
                                              "address for speech, " + cloud.origin + "/inference, which is now in the address field." }).waitFor();
    await eventually(async () => assert.equal(await address(page).inputValue(), cloud.origin + "/inference"));
    assert.deepEqual(cloud.requests.slice(-2).map((r) => r.path), ["/audio/transcriptions", "/inference"]);
    await screenshots(page, "settings-transcription-bare-address", { of: section(page) });

    // The usual form names the operation's address the base led to.
    await address(page).fill(cloud.endpoint);
    await section(page).getByRole("button", { name: "Check connection" }).click();
    await checkResult(page).filter({ hasText: "It answers at " + cloud.endpoint + "/audio/transcriptions." }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("Deepgram is checked and saved as the custom endpoint with its key protected, and an import uses it", async () => {
  const KEY = "dg-secret-4711";
  cloud.key = KEY;
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, /A transcription service/).check();
    await service(page).selectOption({ label: "Deepgram" });
    await eventually(async () => assert.equal(await address(page).inputValue(), "https://api.deepgram.com"));
    await eventually(async () => assert.equal(await model(page).inputValue(), "nova-3"));
    await eventually(async () => assert.equal(await key(page).getAttribute("type"), "password"));
    await keyState(page).filter({ hasText: "No key set" }).waitFor();
    await address(page).fill(cloud.origin);
    await key(page).fill("dg-wrong");
    await section(page).getByRole("button", { name: "Check connection" }).click();
    await checkResult(page).filter({ hasText: "The service refused the API key (401 Unauthorized). Check the key." }).waitFor();
    // The key was kept as its field was left: the mark says that what is saved does not work.
    await section(page).getByRole("status", { name: "Save state" })
      .filter({ hasText: /^Saved, but not working: its connection check failed\.$/ }).waitFor();
    await screenshots(page, "settings-transcription-service-refused", { of: section(page) });
    await key(page).fill(KEY);
    await section(page).getByRole("button", { name: "Check connection" }).click();
    await checkResult(page).filter({ hasText: "Connected: the service transcribed a test recording." }).waitFor();
    const checked = cloud.requests.at(-1);
    assert.equal(checked.path, "/v1/listen");
    assert.equal(checked.authorization, "Token " + KEY);
    assert.equal(checked.query.get("model"), "nova-3");
    await screenshots(page, "settings-transcription-service-connected", { of: section(page) });
    await save(page);
    // Not Deepgram's own address: the mark names the server that was saved.
    await saved(page, "the server at " + new URL(cloud.origin).host).waitFor();

    // Recordings and imports read what was saved: the endpoint, not a key nobody uses.
    await eventually(async () => assert.deepEqual(await config(), { provider: "customEndpoint", model: "nova-3", apiKey: null }));
    await eventually(async () =>
      assert.deepEqual(await stored(), { endpoint: cloud.origin, api_key: KEY, model: "nova-3", protocol: "deepgram", extra_headers: null }));
    assert.equal(app.sql("SELECT customTranscriptConfig FROM transcript_settings").includes(KEY), false);
    assert.equal(app.log.includes(KEY), false);

    // At this address the page no longer knows the service by name, but shows the style it speaks.
    await page.reload();
    await engine(page, /A transcription service/).and(page.locator(":checked")).waitFor();
    await eventually(async () => assert.equal(await service(page).inputValue(), "other"));
    await eventually(async () => assert.equal(await address(page).inputValue(), cloud.origin));
    await eventually(async () =>
      assert.equal(await section(page).getByRole("combobox", { name: "Request style" }).inputValue(), "deepgram"));
    await keyState(page).filter({ hasText: /^Key set$/ }).waitFor();
    await eventually(async () => assert.equal(await key(page).inputValue(), ""));
    assert.equal((await page.content()).includes(KEY), false);
    await screenshots(page, "settings-transcription-service-saved", { of: section(page) });

    const before = cloud.requests.length;
    const meetings = await openPage(context, new URL("/meetings.html" + new URL(app.bridge.info.url).hash, app.origin).href);
    try {
      await meetings.page.getByRole("button", { name: "Import", exact: true }).click();
      const importing = meetings.page.getByRole("region", { name: "Import a file" });
      await importing.getByRole("textbox", { name: "Audio or video file" }).fill(join(process.env.VL_SAMPLES, "jfk.wav"));
      await importing.getByRole("button", { name: "Check file" }).click();
      await importing.getByLabel("Chosen file").filter({ hasText: "WAV" }).waitFor();
      await importing.getByRole("button", { name: "Import file" }).click();
      await importing.getByRole("status", { name: "Import result" }).filter({ hasText: "Imported" }).waitFor({ timeout: 60000 });
      assert.deepEqual(meetings.errors, []);
    } finally {
      await meetings.page.close();
    }
    const sent = cloud.requests.slice(before);
    assert.ok(sent.length > 0, "the import went to the saved service");
    for (const r of sent) assert.deepEqual([r.path, r.authorization], ["/v1/listen", "Token " + KEY]);
    assert.match(app.sql("SELECT transcript FROM transcripts"), new RegExp(HEARD));
    // The refused check answers with its error (422), which the browser reports.
    assert.deepEqual(unexpected(errors), []);
  } finally {
    cloud.key = null;
    await page.close();
  }
});

test("a known service is shown by name again, and a service of earlier versions that only kept a key is set up when asked", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, /A transcription service/).check();
    await service(page).selectOption({ label: "Groq" });
    await eventually(async () => assert.equal(await address(page).inputValue(), "https://api.groq.com/openai/v1"));
    await key(page).fill("gsk-groq-1234");
    await save(page);
    await saved(page, "Groq").waitFor();
    await page.reload();
    await engine(page, /A transcription service/).and(page.locator(":checked")).waitFor();
    await eventually(async () => assert.equal(await service(page).inputValue(), "groq"));
    await eventually(async () => assert.equal(await model(page).inputValue(), "whisper-large-v3-turbo"));

    // An earlier version stored OpenAI as a key only, which every recording refused.
    assert.equal((await app.call("api_save_transcript_config", { provider: "openai", model: "whisper-1", apiKey: "sk-kept-0815" })).status, 200);
    await page.reload();
    const note = section(page).getByRole("note", { name: "About the stored choice" });
    await note.filter({ hasText: "An earlier version kept OpenAI only as a key, which recordings did not use. Set it up to transcribe with OpenAI using the kept key." }).waitFor();
    await eventually(async () => assert.equal(await service(page).inputValue(), "openai"));
    await eventually(async () => assert.equal(await address(page).inputValue(), "https://api.openai.com/v1"));
    await keyState(page).filter({ hasText: /^Key set$/ }).waitFor();
    assert.equal((await page.content()).includes("sk-kept-0815"), false);
    await screenshots(page, "settings-transcription-key-only", { of: section(page) });
    await note.getByRole("button", { name: "Transcribe with OpenAI" }).click();
    await saved(page, "OpenAI").waitFor();
    await eventually(async () =>
      assert.deepEqual(await config(), { provider: "customEndpoint", model: "whisper-1", apiKey: null }));
    await eventually(async () =>
      assert.deepEqual(await stored(), { endpoint: "https://api.openai.com/v1", api_key: "sk-kept-0815", model: "whisper-1",
                                         protocol: "openai", extra_headers: null }));
    await eventually(async () => assert.equal(await note.count(), 0));

    // ElevenLabs speaks neither style: it is not offered, and a stored choice of it says so.
    await eventually(async () => assert.equal(await service(page).locator("option", { hasText: "ElevenLabs" }).count(), 0));
    app.sql("UPDATE transcript_settings SET provider = 'elevenLabs' WHERE id = '1'");
    await page.reload();
    await note.filter({ hasText: "ElevenLabs cannot transcribe recordings here" }).waitFor();
    await screenshots(page, "settings-transcription-elevenlabs", { of: section(page) });
    assert.deepEqual(errors, []);
  } finally {
    await app.call("api_save_transcript_config", { provider: "parakeet", model: "daduz-irarav-pro-int8" });
    await page.close();
  }
});

test("another service over plain http keeps its key with a note beside the address, is saved with its fields, and keeps its key", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    await engine(page, /A transcription service/).check();
    await service(page).selectOption({ label: "Another service" });
    // An address without its scheme is told once, beside the field, and nothing is stored or checked.
    await address(page).fill("stt.example/v1");
    await page.waitForFunction(() => document.body.innerText.split("must begin with http:// or https://").length - 1 === 1 &&
                                     !document.body.innerText.includes("Endpoint must start"));
    await section(page).getByText("The service address must begin with http:// or https://.").waitFor();
    await section(page).getByRole("button", { name: "Check connection" }).and(page.locator(":disabled")).waitFor();
    // A server of one's own network over plain http is taken with its key, the page saying once
    // that the address is not encrypted.
    await address(page).fill("http://stt.example/v1");
    const note = "This address is not encrypted (http://)";
    await page.waitForFunction((text) => document.body.innerText.split(text).length - 1 === 1, note);
    await eventually(async () => assert.match(await address(page).getAttribute("aria-describedby") ?? "", /unencrypted/));
    await key(page).fill("ep-secret-0815");
    await save(page);
    await saved(page, "Another service").waitFor();
    await eventually(async () => assert.deepEqual(await stored(), {
      endpoint: "http://stt.example/v1", api_key: "ep-secret-0815", model: null, protocol: "openai", extra_headers: null,
    }));
    await screenshots(page, "settings-transcription-unencrypted", { of: section(page) });

    await address(page).fill("  https://stt.example/v1 ");
    await section(page).getByRole("combobox", { name: "Request style" }).selectOption("deepgram");
    await model(page).fill("nova-3");
    await save(page);
    await saved(page, "Another service").waitFor();

    await page.reload();
    await engine(page, /A transcription service/).and(page.locator(":checked")).waitFor();
    await eventually(async () => assert.equal(await address(page).inputValue(), "https://stt.example/v1"));
    await eventually(async () =>
      assert.equal(await section(page).getByRole("combobox", { name: "Request style" }).inputValue(), "deepgram"));
    await eventually(async () => assert.equal(await model(page).inputValue(), "nova-3"));
    await keyState(page).filter({ hasText: /^Key set$/ }).waitFor();
    assert.equal((await page.content()).includes("ep-secret-0815"), false);
    await eventually(async () => assert.deepEqual(await config(), { provider: "customEndpoint", model: "nova-3", apiKey: null }));

    // Saved again without typing the key, the record keeps it; asked to, it lets it go.
    await model(page).fill("nova-3-general");
    await save(page);
    await saved(page, "Another service").waitFor();
    await eventually(async () => assert.deepEqual(await stored(), {
      endpoint: "https://stt.example/v1", api_key: "ep-secret-0815", model: "nova-3-general", protocol: "deepgram", extra_headers: null,
    }));
    assert.equal(app.sql("SELECT customTranscriptConfig FROM transcript_settings").includes("ep-secret-0815"), false);
    // Ticking it stores the choice at once, and the box goes with the key: click, not check, as a
    // check would look for the ticked box after the save.
    await section(page).getByRole("checkbox", { name: "Remove the kept key" }).click();
    await save(page);
    await saved(page, "Another service").waitFor();
    await section(page).getByRole("checkbox", { name: "Remove the kept key" }).waitFor({ state: "detached" });
    await eventually(async () => assert.equal((await stored()).api_key, null));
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
    // Stored once typing pauses; the field shows the list as kept once it is left.
    await vocabulary.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved: 2 terms" }).waitFor();
    await eventually(async () => assert.equal(await terms.inputValue(), " Ravensworth \nravensworth\n\nQ3 OKRs"));
    await save(page);
    await page.waitForFunction(() => document.getElementById("custom-vocabulary")?.value === "Ravensworth\nQ3 OKRs");

    await page.reload();
    await page.waitForFunction(() => document.getElementById("custom-vocabulary")?.value === "Ravensworth\nQ3 OKRs");
    await eventually(async () => assert.deepEqual((await app.call("api_get_custom_vocabulary")).body, ["Ravensworth", "Q3 OKRs"]));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
