// The shell's and plugins' commands as a page calls them through the bridge, and the tray's hand-
// over to the home page: the real program on the test sound server, in Debian's chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";

const app = new RunningApp();
const cloud = new CloudTranscriptionFake("the tray started this");
let context;

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1",
                                    protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', " +
          "customTranscriptConfig = '" + endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await cloud.stop();
});

// Calls a command from inside the page, as its scripts do: the token the page keeps, its origin.
function pageCall(page, command, args = {}, label = "main") {
  return page.evaluate(async ([command, args, label]) => {
    const res = await fetch("/invoke/" + encodeURIComponent(command), {
      method: "POST",
      headers: { Authorization: "Bearer " + sessionStorage.getItem("vantiro-token"), "Content-Type": "application/json",
                 "X-Window-Label": label },
      body: JSON.stringify(args),
    });
    return { status: res.status, body: await res.json() };
  }, [command, args, label]);
}

test("the granted plugin commands answer in their Linux form", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    assert.deepEqual(await pageCall(page, "plugin:app|name"), { status: 200, body: "vantiro log" });
    assert.deepEqual(await pageCall(page, "plugin:app|version"), { status: 200, body: "0.23.1" });
    assert.deepEqual(await pageCall(page, "plugin:app|identifier"), { status: 200, body: "com.vantiro.app" });

    // A store is a JSON file under the configuration folder, and survives a reload.
    const rid = (await pageCall(page, "plugin:store|load", { path: "settings.json" })).body;
    assert.equal(typeof rid, "number");
    assert.deepEqual(await pageCall(page, "plugin:store|set", { rid, key: "theme", value: { dark: true } }),
                     { status: 200, body: null });
    assert.deepEqual((await pageCall(page, "plugin:store|get", { rid, key: "theme" })).body, [{ dark: true }, true]);
    assert.deepEqual((await pageCall(page, "plugin:store|get", { rid, key: "none" })).body, [null, false]);
    assert.deepEqual((await pageCall(page, "plugin:store|keys", { rid })).body, ["theme"]);
    const file = join(app.root, "config", "vantiro log", "settings.json");
    assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), { theme: { dark: true } });
    assert.equal((await pageCall(page, "plugin:store|load", { path: "../escape.json" })).status, 422);

    // Launch at login is an XDG autostart entry.
    const entry = join(app.root, "config", "autostart", "vantiro-log.desktop");
    assert.deepEqual((await pageCall(page, "plugin:autostart|is_enabled")).body, false);
    assert.equal((await pageCall(page, "plugin:autostart|enable")).status, 200);
    assert.match(readFileSync(entry, "utf8"), /^Exec=".*vantiro_log"$/m);
    assert.deepEqual((await pageCall(page, "plugin:autostart|is_enabled")).body, true);
    assert.equal((await pageCall(page, "plugin:autostart|disable")).status, 200);
    assert.equal(existsSync(entry), false);

    assert.deepEqual(await pageCall(page, "plugin:updater|check"), {
      status: 422,
      body: "Updates of vantiro log come from the system's packages: update it with the system's package manager",
    });
    // Headless: no system dialog, and the page's own chooser takes over.
    assert.deepEqual(await pageCall(page, "plugin:dialog|open", { options: {} }),
                     { status: 422, body: "No system dialog is available: choose in the page" });

    // Everything else is refused with the capability's text; other windows get nothing.
    for (const name of ["plugin:fs|write_file", "plugin:fs|read_file", "plugin:tray|new", "plugin:menu|new",
                        "plugin:clipboard-manager|write_text", "plugin:window|close", "plugin:image|new"])
      assert.deepEqual(await pageCall(page, name), { status: 422, body: "Command " + name + " not allowed by ACL" });
    assert.deepEqual(await pageCall(page, "plugin:app|name", {}, "vantiro-signin"),
                     { status: 422, body: "Command plugin:app|name not allowed by ACL" });
    // The refusals above are the only errors the page saw.
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("the home page starts a recording when the tray sent it there", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "Microphone" }).locator("option").filter({ hasText: "VirtualMic" })
      .waitFor({ state: "attached" });
    // What the tray's Start item runs in the main window.
    await page.evaluate(() => {
      sessionStorage.setItem("autoStartRecording", "true");
      window.location.assign("/");
    });
    await page.getByRole("status", { name: "Recording state" }).filter({ hasText: /^Recording/ }).waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => sessionStorage.getItem("autoStartRecording")), null));
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_recording, true));
    await page.getByRole("button", { name: "Stop recording" }).click();
    // The stop opens the meeting it stored.
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    await eventually(async () => assert.equal((await app.call("get_recording_state")).body.is_recording, false));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
