// The main road in one tab, as a person walks it: the settings page chooses a custom transcription
// endpoint and an Ollama summary model, a meeting is recorded from the start page with speech in
// the microphone, and its details page writes the summary. Each step must use what was saved.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { OllamaChatFake } from "./chat_fake.mjs";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { openSettingsView } from "./settings_view.mjs";
import { OllamaFake } from "./ollama_fake.mjs";

const HEARD = "the road test heard every word";
const SPEECH_MODEL = "whisper-road-1";
const SPEECH_KEY = "sk-road-speech";
const SUMMARY_MODEL = "qwen2.5:7b";

const cloud = new CloudTranscriptionFake(HEARD);
const chat = new OllamaChatFake();
const ollama = new OllamaFake(["llama3.2:3b", SUMMARY_MODEL], chat);
// The server used while no address is stored: one that must not be asked for a summary.
const unchosen = new OllamaFake(["gemma3:1b"], new OllamaChatFake());
let app;
let context;

function playIntoMicrophone() {
  const player = spawn("paplay", ["-d", "mic_feed", join(process.env.VL_SAMPLES, "jfk.wav")], { stdio: "ignore" });
  return new Promise((resolve, reject) => {
    player.once("error", reject);
    player.once("exit", (code) => (code === 0 ? resolve() : reject(new Error("paplay exited with " + code))));
  });
}

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await cloud.start();
  await ollama.start();
  await unchosen.start();
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: unchosen.endpoint } });
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await ollama.stop();
  await unchosen.stop();
  await cloud.stop();
});

const region = (page, name) => page.getByRole("region", { name });
const goTo = (page, name) => page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name }).click();

// Leaves the field being typed in: a typed key is stored then.
const leave = (page) => page.evaluate(() => document.activeElement?.blur());
const saved = (section, words) => section.getByRole("status", { name: "Save state" }).filter({ hasText: words }).waitFor();

async function chooseTranscription(page) {
  await openSettingsView(page, "Transcription");
  const section = region(page, "Transcription");
  await section.getByRole("radio", { name: /A transcription service/ }).check();
  await section.getByRole("combobox", { name: "Service", exact: true }).selectOption({ label: "Another service" });
  await section.getByRole("textbox", { name: "Service address" }).fill(cloud.endpoint);
  await section.getByRole("combobox", { name: "Request style" }).selectOption("openai");
  await section.getByRole("textbox", { name: "Model" }).fill(SPEECH_MODEL);
  await section.getByLabel("API key").fill(SPEECH_KEY);
  await leave(page);
  await saved(section, /^\u2713 Saved: Another service$/);
  await section.getByRole("status", { name: "Service key" }).filter({ hasText: /^Key set$/ }).waitFor();
}

async function chooseSummaryModel(page) {
  await openSettingsView(page, "Summaries");
  const summary = region(page, "Summary model");
  await summary.getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Ollama" });
  // The provider lists the models of the Ollama server whose address is stored, until another is given.
  const model = summary.getByRole("combobox", { name: "Summary model" });
  await model.locator("option", { hasText: "gemma3:1b" }).waitFor({ state: "attached" });
  await summary.getByRole("textbox", { name: "Ollama server address" }).fill(ollama.endpoint);
  await saved(summary, "Saved: Ollama address");
  await model.locator("option", { hasText: SUMMARY_MODEL }).waitFor({ state: "attached" });
  await model.selectOption(SUMMARY_MODEL);
  await eventually(async () => assert.equal(await model.inputValue(), SUMMARY_MODEL));
  await saved(summary, "Saved: Ollama, " + SUMMARY_MODEL);
}

test("a meeting is transcribed and summarised with what the settings page saved", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await goTo(page, "Settings");
    await chooseTranscription(page);
    await chooseSummaryModel(page);

    await goTo(page, "Record");
    const microphone = page.getByRole("combobox", { name: "Microphone" });
    await microphone.locator("option").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await page.getByRole("textbox", { name: "Meeting name" }).fill("Road review");
    await microphone.selectOption({ label: "VirtualMic" });
    await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("status", { name: "Recording state" }).filter({ hasText: /^Recording/ }).waitFor();
    await playIntoMicrophone();
    const line = page.getByRole("list", { name: "Live transcript" }).getByRole("listitem").first();
    await line.filter({ hasText: HEARD }).waitFor({ timeout: 60000 });
    const sent = cloud.requests.filter((r) => r.url === "/v1/audio/transcriptions");
    assert.ok(sent.length > 0);
    for (const r of sent) {
      assert.equal(r.authorization, "Bearer " + SPEECH_KEY);
      assert.ok(r.body.includes('name="model"\r\n\r\n' + SPEECH_MODEL + "\r\n"), "the request names the saved model");
    }
    // The stop opens the meeting; the Ollama on this computer writes its summary unasked.
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await page.getByRole("heading", { name: "Road review" }).waitFor();
    await page.getByRole("list", { name: "Transcript" }).getByRole("listitem").filter({ hasText: HEARD }).first().waitFor();
    await page.getByRole("article", { name: "Summary" }).filter({ hasText: "The quarterly budget review is on track." }).waitFor();
    // Listed under the title the summary gave it.
    const title = (await page.locator("#meeting-title").textContent()).trim();
    await goTo(page, "Meetings");
    await page.getByRole("list", { name: "Meetings" }).getByRole("link", { name: title }).waitFor();

    const asked = chat.requests.filter((r) => r.url === "/api/chat");
    assert.ok(asked.length > 0);
    for (const r of asked) assert.equal(r.body.model, SUMMARY_MODEL);
    assert.deepEqual(unchosen.chat.requests, []);
    assert.ok(asked.at(-1).body.messages.at(-1).content.includes(HEARD), "the summary is asked of the recorded transcript");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
