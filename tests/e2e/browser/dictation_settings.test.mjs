// The settings page's dictation section in a real browser against a real vantiro_log on the test
// sound server: the shortcut is captured from the keys pressed and shown in the text form the
// settings store, the choices are kept in dictation-settings.json (the microphone in the recording
// preferences) and come back after a reload, and an unsafe shortcut is refused with the rule's
// words while the stored one stays. Every state is photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage } from "./harness.mjs";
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

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
const section = (page) => page.getByRole("region", { name: "Dictation" });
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
    assert.equal(await shortcut.textContent(), "CmdRight");
    assert.equal(existsSync(storePath()), false, "reading the settings stores nothing");
    await dictation.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: MIC }).waitFor({ state: "attached" });
    await screenshots(page, "settings-dictation-off", { of: dictation });

    // A modifier alone keeps its side; Esc leaves the shortcut as it was.
    await capture(page, dictation, async (k) => { await k.down("ControlRight"); await k.up("ControlRight"); });
    assert.equal(await shortcut.textContent(), "CtrlRight");
    await capture(page, dictation, (k) => k.press("Escape"));
    assert.equal(await shortcut.textContent(), "CtrlRight");
    await capture(page, dictation, async (k) => {
      await k.down("Control");
      await k.down("Shift");
      await k.press("KeyD");
      await k.up("Shift");
      await k.up("Control");
    });
    assert.equal(await shortcut.textContent(), "Ctrl+Shift+D");

    await dictation.getByRole("checkbox", { name: "Dictate with a shortcut in any app" }).check();
    await dictation.getByRole("radio", { name: /Press to start and stop/ }).check();
    await dictation.getByRole("combobox", { name: "Language" }).selectOption("de");
    await dictation.getByRole("combobox", { name: "Microphone" }).selectOption(MIC);
    await dictation.getByRole("button", { name: "Save dictation settings" }).click();
    await dictation.getByRole("status", { name: "Dictation notice" }).filter({ hasText: "Dictation settings saved." }).waitFor();
    await summary.filter({ hasText: "Dictation is on: press Ctrl+Shift+D to start speaking" }).waitFor();
    await screenshots(page, "settings-dictation-saved", { of: dictation });

    const file = stored();
    assert.deepEqual([file.enabled, file.shortcut, file.mode, file.language, file.engine, file.pasteLastShortcut],
                     [true, "Ctrl+Shift+D", "toggle", "de", "automatic", "Alt+Shift+V"]);
    assert.equal(Object.keys(file).length, 19);
    const preferences = await app.call("get_recording_preferences", {});
    assert.equal(preferences.body.preferred_mic_device, MIC + " (input)");

    await page.reload();
    await summary.filter({ hasText: "Dictation is on" }).waitFor();
    assert.equal(await shortcut.textContent(), "Ctrl+Shift+D");
    assert.equal(await dictation.getByRole("checkbox", { name: "Dictate with a shortcut in any app" }).isChecked(), true);
    assert.equal(await dictation.getByRole("radio", { name: /Press to start and stop/ }).isChecked(), true);
    assert.equal(await dictation.getByRole("combobox", { name: "Language" }).inputValue(), "de");
    await dictation.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: MIC }).waitFor({ state: "attached" });
    assert.equal(await dictation.getByRole("combobox", { name: "Microphone" }).inputValue(), MIC + " (input)");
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
    assert.equal(await shortcut.textContent(), "Shift+A");
    await dictation.getByRole("button", { name: "Save dictation settings" }).click();
    await dictation.getByRole("alert").filter({ hasText: "Choose a shortcut with Command, Control, Option, or a function key" }).waitFor();
    await screenshots(page, "settings-dictation-refused", { of: dictation });
    assert.deepEqual(stored(), before);
    assert.equal(await dictation.getByLabel("Dictation now").textContent(),
                 "Dictation is on: press Ctrl+Shift+D to start speaking and again to stop; the text is typed where your cursor is.");

    // A function key alone is fine.
    await capture(page, dictation, (k) => k.press("F9"));
    assert.equal(await shortcut.textContent(), "F9");
    await dictation.getByRole("button", { name: "Save dictation settings" }).click();
    await dictation.getByRole("status", { name: "Dictation notice" }).filter({ hasText: "Dictation settings saved." }).waitFor();
    assert.equal(stored().shortcut, "F9");
    assert.ok(unexpected(errors).length === 0, JSON.stringify(errors));
    assert.ok(errors.some((e) => /status of 422/.test(e)), "the refusal came from the back end");
  } finally {
    await page.close();
  }
});
