// The settings page's dictation section in a real browser against a real vantiro_log on the test
// sound server: the shortcut is captured from the keys pressed and shown in the text form the
// settings store, the choices are kept in dictation-settings.json (the microphone in the recording
// preferences) and come back after a reload, and an unsafe shortcut is refused with the rule's
// words while the stored one stays. Without an X server the page says at once that there are no
// shortcuts; under one of the test's own, a shortcut another program holds is said in plain words,
// and a recording, however started, suspends the shortcuts until it ends. Every state is
// photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, startXvfb, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

let app;
let context;

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  app = new RunningApp();
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
});

// The dictation view of the settings; the token follows the view's name in the fragment.
// Each change is stored as it is made; the section's mark says when the last one is kept.
const kept = (dictation) => dictation.getByRole("status", { name: "Save state" }).filter({ hasText: "Saved" }).waitFor();
const settingsUrl = (of = app) => new URL("/settings.html#dictation&" + new URL(of.bridge.info.url).hash.slice(1), of.origin).href;
const section = (page) => page.getByRole("region", { name: "Dictation", exact: true });
// The refused save answers 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
const storePath = () => join(app.dataDir, "dictation-settings.json");
const stored = () => JSON.parse(readFileSync(storePath(), "utf8")).settings;
const MIC = "VirtualMic";

async function capture(page, dictation, press) {
  await dictation.getByRole("button", { name: "Change shortcut" }).click();
  await dictation.getByText("Press the keys\u2026").waitFor();
  await press(page.keyboard);
  await dictation.getByRole("button", { name: "Change shortcut" }).waitFor();
}

test("the shortcut is captured from the keys, and the choices stay after a reload", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const dictation = section(page);
    const summary = dictation.getByLabel("Dictation now");
    await summary.filter({ hasText: "Dictation is off." }).waitFor();
    const shortcut = dictation.getByRole("status", { name: "Shortcut" });
    // Shown with this desktop's key names; stored as it is named.
    await eventually(async () => assert.equal(await shortcut.textContent(), "Right Super"));
    assert.equal(existsSync(storePath()), false, "reading the settings stores nothing");
    await eventually(async () => assert.equal(await dictation.getByText(/Cmd|Apple|macOS/).count(), 0));
    await eventually(async () =>
      assert.equal(await dictation.getByRole("combobox", { name: "Speech engine" }).count(), 0, "no choice that cannot work here"));
    // A page outside the app's window says that shortcuts need a desktop session.
    await dictation.getByRole("note", { name: "About shortcuts" }).filter({ hasText: "need a desktop session" }).waitFor();
    await dictation.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: MIC }).waitFor({ state: "attached" });
    await screenshots(page, "settings-dictation-off", { of: dictation });

    // A modifier alone keeps its side; Esc leaves the shortcut as it was.
    await capture(page, dictation, async (k) => { await k.down("ControlRight"); await k.up("ControlRight"); });
    await eventually(async () => assert.equal(await shortcut.textContent(), "Right Ctrl"));
    await kept(dictation);
    assert.equal(stored().shortcut, "CtrlRight");
    await capture(page, dictation, (k) => k.press("Escape"));
    await eventually(async () => assert.equal(await shortcut.textContent(), "Right Ctrl"));
    await capture(page, dictation, async (k) => {
      await k.down("Control");
      await k.down("Shift");
      await k.press("KeyD");
      await k.up("Shift");
      await k.up("Control");
    });
    await eventually(async () => assert.equal(await shortcut.textContent(), "Ctrl+Shift+D"));

    await dictation.getByRole("checkbox", { name: "Dictate with a shortcut in any app" }).check();
    await dictation.getByRole("radio", { name: /Press to start and stop/ }).check();
    await dictation.getByRole("combobox", { name: "Language" }).selectOption("de");
    await dictation.getByRole("combobox", { name: "Microphone" }).selectOption(MIC);
    await kept(dictation);
    await summary.filter({ hasText: "Dictation is on: press Ctrl+Shift+D to start speaking" }).waitFor();
    // This program runs without a display: switching dictation on says why there is no shortcut.
    await dictation.getByRole("status").filter({ hasText: "global shortcuts need an X11 session" }).waitFor();
    await screenshots(page, "settings-dictation-saved", { of: dictation });

    const file = stored();
    assert.deepEqual([file.enabled, file.shortcut, file.mode, file.language, file.engine, file.pasteLastShortcut],
                     [true, "Ctrl+Shift+D", "toggle", "de", "automatic", "Alt+Shift+V"]);
    assert.equal(Object.keys(file).length, 19);
    const preferences = await app.call("get_recording_preferences", {});
    assert.equal(preferences.body.preferred_mic_device, MIC + " (input)");

    await page.reload();
    await summary.filter({ hasText: "Dictation is on" }).waitFor();
    // No event this time: the page asks whether the shortcuts could be installed.
    await dictation.getByRole("status").filter({ hasText: "global shortcuts need an X11 session" }).waitFor();
    await eventually(async () => assert.equal(await shortcut.textContent(), "Ctrl+Shift+D"));
    await eventually(async () =>
      assert.equal(await dictation.getByRole("checkbox", { name: "Dictate with a shortcut in any app" }).isChecked(), true));
    await eventually(async () =>
      assert.equal(await dictation.getByRole("radio", { name: /Press to start and stop/ }).isChecked(), true));
    await eventually(async () => assert.equal(await dictation.getByRole("combobox", { name: "Language" }).inputValue(), "de"));
    await dictation.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: MIC }).waitFor({ state: "attached" });
    await eventually(async () =>
      assert.equal(await dictation.getByRole("combobox", { name: "Microphone" }).inputValue(), MIC + " (input)"));
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("an unsafe shortcut is refused with the rule's words and the stored one stays", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const dictation = section(page);
    const shortcut = dictation.getByRole("status", { name: "Shortcut" });
    await dictation.getByLabel("Dictation now").waitFor();
    const before = stored();
    await capture(page, dictation, async (k) => { await k.down("Shift"); await k.press("KeyA"); await k.up("Shift"); });
    await eventually(async () => assert.equal(await shortcut.textContent(), "Shift+A"));
    await dictation.getByRole("alert").filter({ hasText: "Choose a shortcut with Command, Control, Option, or a function key" }).waitFor();
    await screenshots(page, "settings-dictation-refused", { of: dictation });
    assert.deepEqual(stored(), before);
    await eventually(async () => assert.equal(await dictation.getByLabel("Dictation now").textContent(),
                                              "Dictation is on: press Ctrl+Shift+D to start speaking and again to stop; the text is typed where your cursor is."));

    // A function key alone is fine.
    await capture(page, dictation, (k) => k.press("F9"));
    await eventually(async () => assert.equal(await shortcut.textContent(), "F9"));
    await kept(dictation);
    assert.equal(stored().shortcut, "F9");
    assert.ok(unexpected(errors).length === 0, JSON.stringify(errors));
    assert.ok(errors.some((e) => /status of 422/.test(e)), "the refusal came from the back end");
  } finally {
    await page.close();
  }
});

test("clean-up, voice commands, history and the tone for each kind of app are saved and come back", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const dictation = section(page);
    const text = dictation.getByRole("region", { name: "Clean-up and tone" });
    await dictation.getByLabel("Dictation now").waitFor();
    const level = (name) => text.getByRole("radio", { name });
    const voice = text.getByRole("checkbox", { name: /^Voice commands/ });
    const learn = text.getByRole("checkbox", { name: /^Learn from my corrections/ });
    const history = text.getByRole("checkbox", { name: /^Keep a history of dictations/ });
    const tone = (name) => text.getByRole("combobox", { name });
    const detail = text.locator("#dictation-cleanup-detail");

    // The defaults: light clean-up, voice commands on, history kept, nothing learned, every app natural.
    await eventually(async () => assert.equal(await level("Light").isChecked(), true));
    await eventually(async () => assert.equal(await voice.isChecked(), true));
    await eventually(async () => assert.equal(await learn.isChecked(), false));
    await eventually(async () => assert.equal(await history.isChecked(), true));
    for (const name of ["Work chat", "Email", "Personal messages", "Everything else"]) {
      await eventually(async () => assert.equal(await tone(name).inputValue(), "natural", name));
    }
    await eventually(async () => assert.match(await detail.textContent(), /hesitations/));
    await screenshots(page, "settings-dictation-text-defaults", { of: dictation });

    // Medium says which summary model it would use, and when that one cannot serve.
    const saved = await app.call("api_save_model_config", { provider: "openai", model: "gpt-4o-mini", whisperModel: "large-v3",
                                                            apiKey: "sk-dictation-test", ollamaEndpoint: null });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    // The levels are one radio group: the arrow keys move between them.
    await level("Light").focus();
    await page.keyboard.press("ArrowRight");
    await eventually(async () => assert.equal(await level("Medium").isChecked(), true));
    await eventually(async () => assert.match(await detail.textContent(), /at most 12 seconds/));
    const model = text.getByLabel("Clean-up model");
    await model.filter({ hasText: "OpenAI \u00B7 gpt-4o-mini does not run on this computer" }).waitFor();
    assert.doesNotMatch(await text.textContent(), /sk-dictation-test/);
    await eventually(async () =>
      assert.equal(await model.getByRole("link", { name: "Summary model" }).getAttribute("href"), "#summary-heading"));
    await voice.uncheck();
    await learn.check();
    await history.uncheck();
    await tone("Work chat").selectOption("casual");
    await tone("Email").selectOption("formal");
    await eventually(async () =>
      assert.equal(await text.getByLabel("Work chat example").textContent(), "sounds good, see you then"));
    await eventually(async () => assert.equal(await text.getByLabel("Email example").textContent(), "Sounds good, see you then."));
    await kept(dictation);
    await screenshots(page, "settings-dictation-text-chosen", { of: dictation });

    let file = stored();
    assert.deepEqual([file.cleanup, file.voiceCommands, file.learnCorrections, file.saveHistory],
                     ["medium", false, true, false]);
    assert.deepEqual(file.styles, { email: "formal", work: "casual" });

    assert.equal((await app.call("api_save_model_config", { provider: "ollama", model: "llama3.2:1b", whisperModel: "large-v3",
                                                            apiKey: null, ollamaEndpoint: null })).status, 200);
    await page.reload();
    await dictation.getByLabel("Dictation now").waitFor();
    await eventually(async () => assert.equal(await level("Medium").isChecked(), true));
    await model.filter({ hasText: "Uses Ollama \u00B7 llama3.2:1b on this computer." }).waitFor();
    await eventually(async () => assert.equal(await model.getByRole("link").count(), 0));
    await eventually(async () => assert.equal(await voice.isChecked(), false));
    await eventually(async () => assert.equal(await learn.isChecked(), true));
    await eventually(async () => assert.equal(await history.isChecked(), false));
    await eventually(async () => assert.equal(await tone("Work chat").inputValue(), "casual"));
    await eventually(async () => assert.equal(await tone("Email").inputValue(), "formal"));
    await eventually(async () => assert.equal(await tone("Personal messages").inputValue(), "natural"));

    // Back to natural leaves no entry for the category; no clean-up at all is a choice too.
    await tone("Work chat").selectOption("natural");
    await level("None").check();
    await kept(dictation);
    file = stored();
    assert.equal(file.cleanup, "none");
    assert.deepEqual(file.styles, { email: "formal" });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("under X, a shortcut another program holds is said on the page, and a recording suspends the shortcuts", async () => {
  const x = await startXvfb();
  const cloud = new CloudTranscriptionFake("suspended");
  await cloud.start();
  const env = { DISPLAY: x.display, WEBKIT_DISABLE_DMABUF_RENDERER: "1" };
  const other = new RunningApp({ env });
  const ours = new RunningApp({ env });
  let browser;
  try {
    // Another program holds Ctrl+Alt+K: here a second vantiro log with that dictation shortcut
    // alone.
    await other.start();
    await other.initializeDatabase();
    const taken = await other.call("dictation_save_settings", { settingsInput: { enabled: true, shortcut: "Ctrl+Alt+K", pasteLastShortcut: "" } });
    assert.equal(taken.status, 200, JSON.stringify(taken.body));
    await other.waitForLog(/Dictation hotkey bound: Ctrl\+Alt\+K/);

    await ours.start();
    await ours.initializeDatabase();
    const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                      protocol: "openai", extra_headers: null });
    ours.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
             "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
    browser = await launchBrowser(ours);
    const { page, errors } = await openPage(browser, settingsUrl(ours));
    const dictation = section(page);
    await dictation.getByLabel("Dictation now").filter({ hasText: "Dictation is off." }).waitFor();
    await dictation.getByRole("checkbox", { name: "Dictate with a shortcut in any app" }).check();
    const press = (key) => async (k) => {
      await k.down("Control");
      await k.down("Alt");
      await k.press(key);
      await k.up("Alt");
      await k.up("Control");
    };
    await capture(page, dictation, press("KeyK"));
    const alert = dictation.getByRole("alert").filter({ hasText: "Another program already uses Ctrl+Alt+K. Choose another dictation shortcut in Settings." });
    await alert.waitFor();
    await screenshots(page, "settings-dictation-shortcut-taken", { of: dictation });
    await eventually(async () =>
      assert.equal(await dictation.getByRole("status").filter({ hasText: "X11 session" }).count(), 0, "this session has an X server"));

    // Another shortcut is free: the words go with the next save.
    await capture(page, dictation, press("KeyL"));
    await kept(dictation);
    const bound = /Dictation hotkey bound: Ctrl\+Alt\+L/;
    await ours.waitForLog(bound);
    await eventually(async () => assert.equal(await alert.count(), 0));

    // A recording started elsewhere (as the tray does) while the settings page is open: the page
    // suspends the shortcuts, and a page opened during the recording does so as well. The hotkey
    // thread says so as it lets the shortcut go; the program's own window may suspend them too.
    const answered = (p, command) => p.waitForResponse((r) => r.url().endsWith("/invoke/" + command));
    const suspended = answered(page, "dictation_suspend_shortcut");
    const started = await ours.call("start_recording", { micDeviceName: MIC + " (input)", systemDeviceName: "MeetSink (output)",
                                                          meetingName: "Shortcut pause" });
    assert.equal(started.status, 200, JSON.stringify(started.body) + "\n" + ours.log);
    assert.equal((await suspended).status(), 200);
    await ours.waitForLog(/Dictation: hotkey cleared/);
    const fromMeetings = browser.waitForEvent("response", (r) => r.url().endsWith("/invoke/dictation_suspend_shortcut") &&
                                                                 r.request().frame().url().includes("/meetings.html"));
    const meetings = await openPage(browser, new URL("/meetings.html" + new URL(ours.bridge.info.url).hash, ours.origin).href);
    assert.equal((await fromMeetings).status(), 200);

    // The first page to see the end gives the shortcuts back, once.
    const resumed = Promise.race([answered(page, "dictation_resume_shortcut"), answered(meetings.page, "dictation_resume_shortcut")]);
    const stopped = await ours.call("stop_recording", { args: { save_path: join(ours.root, "saved", "meeting.mp4") } });
    assert.equal(stopped.status, 200, JSON.stringify(stopped.body) + "\n" + ours.log);
    assert.equal((await resumed).status(), 200);
    const twice = new RegExp(bound.source + "[\\s\\S]*" + bound.source);
    await ours.waitForLog(twice);
    await eventually(async () => assert.equal(await alert.count(), 0));

    // A recording that ends while the page is still suspending the shortcuts still gets them back.
    await meetings.page.close();
    // The page has seen the first recording end (it looks once a second).
    await page.locator(".recording-indicator").waitFor({ state: "detached" });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(/\/invoke\/dictation_hotkey_running$/, async (route) => { await held; await route.continue(); });
    const asked = page.waitForRequest((r) => r.url().endsWith("/invoke/dictation_hotkey_running"));
    const late = await ours.call("start_recording", { micDeviceName: MIC + " (input)", systemDeviceName: "MeetSink (output)",
                                                       meetingName: "Short one" });
    assert.equal(late.status, 200, JSON.stringify(late.body));
    await asked;
    const lateStop = await ours.call("stop_recording", { args: { save_path: join(ours.root, "saved", "short.mp4") } });
    assert.equal(lateStop.status, 200, JSON.stringify(lateStop.body));
    await page.locator(".recording-indicator").waitFor({ state: "detached" });
    // Suspended after the end, then given back by the same page.
    let lateSuspended = false;
    const lateSuspend = page.waitForResponse((r) => r.url().endsWith("/invoke/dictation_suspend_shortcut") && (lateSuspended = true));
    const lateResume = page.waitForResponse((r) => r.url().endsWith("/invoke/dictation_resume_shortcut") && lateSuspended);
    release();
    assert.equal((await lateSuspend).status(), 200);
    assert.equal((await lateResume).status(), 200);
    await ours.waitForLog(/Dictation: hotkey cleared(?![\s\S]*Dictation: hotkey cleared)[\s\S]*Dictation hotkey bound: Ctrl\+Alt\+L/);
    await page.unroute(/\/invoke\/dictation_hotkey_running$/);
    assert.deepEqual(unexpected(errors), []);
    assert.deepEqual(unexpected(meetings.errors), []);
  } catch (error) {
    error.message += "\nours:\n" + ours.log + "\nother:\n" + other.log;
    throw error;
  } finally {
    await browser?.close();
    await ours.stop();
    await other.stop();
    await cloud.stop();
    x.server.kill();
  }
});
