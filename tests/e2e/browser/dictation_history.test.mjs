// The settings page's dictation history in a real browser against a real vantiro_log: past
// dictations are listed newest first with their app and time, corrected in place (learning the
// fix as a replacement when that setting is on), deleted and brought back with undo, and cleared;
// replacements are added, updated and removed. Every change reaches dictation-history.json. Each
// state is photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, waitForFocus, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

let app;
let context;

const stamp = (minutesAgo) => new Date(Date.now() - minutesAgo * 60_000).toISOString().replace("Z", "+00:00");
const ENTRIES = [
  { id: "0d9a1f5e-3c2b-4a8e-9f10-2b7c6d5e4f01", createdAt: stamp(3), rawText: "send the report to Jon by friday",
    text: "Send the report to Jon by Friday.", durationSeconds: 3.4, transcribeMs: 410, appName: "thunderbird", language: "en" },
  { id: "5b8e2c71-9d4f-4e3a-8b6c-1a2d3e4f5a02", createdAt: stamp(65), rawText: "git commit dash m fix the parser",
    text: "git commit -m \"fix the parser\"", durationSeconds: 2.1, transcribeMs: 250, appName: "xterm", language: "en" },
  { id: "a3c4d5e6-7f80-4912-a3b4-c5d6e7f8a903", createdAt: stamp(60 * 30), rawText: "notes for the planning meeting first the budget then the hiring plan and finally the timeline for the launch in march",
    text: "Notes for the planning meeting: first the budget, then the hiring plan, and finally the timeline for the launch in March.",
    durationSeconds: 9.8, transcribeMs: 980, appName: "gedit", language: "en" },
];

before(async () => {
  assert.ok(process.env.PULSE_SERVER, "needs the test sound server (ctest fixture \"pulse\")");
  app = new RunningApp();
  // What earlier takes left, and the switch that learns from corrections.
  const data = app.folder("appdata");
  writeFileSync(join(data, "dictation-history.json"), JSON.stringify({
    workspace: { entries: ENTRIES, replacements: [
      { id: "f1e2d3c4-b5a6-4978-8a6b-5c4d3e2f1a04", heard: "open ai", corrected: "OpenAI", learned: false },
      { id: "c0ffee00-1234-4abc-9def-0123456789ab", heard: "kubernetis", corrected: "Kubernetes", learned: true },
    ] },
  }));
  writeFileSync(join(data, "dictation-settings.json"), JSON.stringify({
    settings: { enabled: true, shortcut: "Ctrl+Alt+D", learnCorrections: true, mode: "hold" },
  }));
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
});

// Opens the settings at one of their views; the token follows the view's name in the fragment.
const settingsUrl = (view = "dictation-history") => new URL("/settings.html#" + view + "&" + new URL(app.bridge.info.url).hash.slice(1), app.origin).href;
const section = (page) => page.getByRole("region", { name: "Dictation history" });
// The copy command answers 422 until the clipboard is connected, reported as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));
const stored = () => JSON.parse(readFileSync(join(app.dataDir, "dictation-history.json"), "utf8")).workspace;

test("past dictations can be copied, corrected, deleted with undo and cleared", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const history = section(page);
    const list = history.getByRole("list", { name: "Dictations" });
    const items = list.getByRole("listitem");
    await items.first().waitFor();
    await eventually(async () => assert.equal(await items.count(), 3));
    await eventually(async () => assert.deepEqual(await list.locator(".dhist-text").allTextContents(), ENTRIES.map((e) => e.text)));
    const first = items.first();
    await eventually(async () =>
      assert.match(await first.locator(".dhist-meta").textContent(), /^(Today|Yesterday), .*thunderbird3 s$/));
    await eventually(async () => assert.match(await items.nth(2).locator(".dhist-meta").textContent(), /^Yesterday, |, /));
    await history.getByText("3 dictations, newest first. The last 500 are kept. To paste the newest one again where your cursor is, press Alt+Shift+V or choose Paste Last Dictation in the tray menu.").waitFor();
    await screenshots(page, "settings-dictation-history", { of: history });

    // Copy goes through the clipboard command; either it copies or it says why it could not.
    await first.getByRole("button", { name: "Copy" }).click();
    await first.getByRole("button", { name: "Copied" }).or(history.getByText(/^Could not copy the dictation: /)).waitFor();

    // A correction in place; learning is on, so Jon → John becomes a learned replacement.
    await first.getByRole("button", { name: "Edit" }).click();
    const area = first.getByRole("textbox", { name: "Text of this dictation" });
    await waitForFocus(area, "the text is ready to type in");
    await area.fill("  Send the report to John by Friday.\n");
    await screenshots(page, "settings-dictation-history-editing", { of: history });
    await area.press("Control+Enter");
    await first.locator(".dhist-text").filter({ hasText: "Send the report to John by Friday." }).waitFor();
    assert.equal(stored().entries[0].text, "Send the report to John by Friday.");
    const learned = history.getByRole("list", { name: "Replacements" }).getByRole("listitem").filter({ hasText: "John" });
    await learned.getByText("Learned").waitFor();
    assert.deepEqual(stored().replacements.map((r) => [r.heard, r.corrected, r.learned]),
                     [["open ai", "OpenAI", false], ["kubernetis", "Kubernetes", true], ["Jon", "John", true]]);

    // Back to what was heard.
    await first.getByRole("button", { name: "Edit" }).click();
    await first.getByRole("button", { name: "Go back to what was heard" }).click();
    await first.locator(".dhist-text").filter({ hasText: ENTRIES[0].rawText }).waitFor();

    // An empty text is refused with the store's words and nothing changes.
    await first.getByRole("button", { name: "Edit" }).click();
    await area.fill("   ");
    await first.getByRole("button", { name: "Save text" }).click();
    await first.getByRole("alert").filter({ hasText: "Enter between 1 and 50,000 characters" }).waitFor();
    await first.getByRole("button", { name: "Cancel" }).click();
    assert.equal(stored().entries[0].text, ENTRIES[0].rawText);

    // Delete, then undo: the entry is back in its place, as it was.
    const second = items.nth(1);
    await second.getByRole("button", { name: "Delete" }).click();
    await list.locator(".dhist-text").filter({ hasText: "git commit" }).waitFor({ state: "detached" });
    assert.equal(stored().entries.length, 2);
    // The undo stands where the entry stood.
    const undo = list.getByRole("status", { name: "Deleted dictation" });
    await undo.waitFor();
    await eventually(async () =>
      assert.equal(await list.locator(":scope > li").nth(1).getByRole("status", { name: "Deleted dictation" }).count(), 1));
    await screenshots(page, "settings-dictation-history-deleted", { of: history });
    await undo.getByRole("button", { name: "Undo" }).click();
    await undo.waitFor({ state: "detached" });
    await eventually(async () => assert.deepEqual(await list.locator(".dhist-text").allTextContents(),
                                                  [ENTRIES[0].rawText, ENTRIES[1].text, ENTRIES[2].text]));
    // The file keeps the 32-bit duration widened, so it is compared apart.
    const { durationSeconds, ...back } = stored().entries[1];
    const { durationSeconds: sent, ...before } = ENTRIES[1];
    assert.deepEqual(back, before);
    assert.ok(Math.abs(durationSeconds - sent) < 1e-6);

    // Clearing asks first, keeps the replacements, and the empty history says how to fill it.
    await history.getByRole("button", { name: "Clear history" }).click();
    await history.getByRole("group", { name: "Clear the history" }).getByRole("button", { name: "Delete all" }).click();
    await history.getByText(/^Nothing dictated yet\. Hold Ctrl\+Alt\+D in any app and speak/).waitFor();
    assert.equal(stored().entries.length, 0);
    assert.equal(stored().replacements.length, 3);
    await screenshots(page, "settings-dictation-history-empty", { of: history });

    // With dictation off, the empty history points to the view that turns it on.
    const current = (await app.call("dictation_get_settings", {})).body;
    assert.equal((await app.call("dictation_save_settings", { settingsInput: { ...current, enabled: false } })).status, 200);
    await page.reload();
    const off = section(page).getByText("Dictation is turned off. Turn it on under Settings → Dictation first.");
    await off.waitFor();
    await off.getByRole("link", { name: "Settings → Dictation" }).click();
    await page.getByRole("region", { name: "Dictation", exact: true }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("replacements are added, updated in any letter case and removed", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const history = section(page);
    const replacements = history.getByRole("list", { name: "Replacements" });
    await replacements.getByRole("listitem").first().waitFor();
    const add = history.getByRole("form", { name: "Add a replacement" });
    const heard = add.getByRole("textbox", { name: "When dictation hears" });
    const write = add.getByRole("textbox", { name: "Write" });
    const button = add.getByRole("button", { name: "Add replacement" });
    await eventually(async () => assert.equal(await button.isDisabled(), true, "nothing to add yet"));

    await heard.fill("  post gres ");
    await write.fill("PostgreSQL");
    await button.click();
    await replacements.getByRole("listitem").filter({ hasText: "PostgreSQL" }).waitFor();
    // Emptied and focused for the next phrase.
    await page.waitForFunction(() => {
      const field = document.getElementById("dhist-heard");
      return field.value === "" && field === document.activeElement;
    });
    assert.deepEqual(stored().replacements.at(-1).heard, "post gres");

    // The same phrase in capitals updates it; a learned one becomes the user's own.
    await heard.fill("KUBERNETIS");
    await write.fill("Kubernetes (k8s)");
    await button.click();
    await history.getByText("Updated the replacement for \u201ckubernetis\u201d.").waitFor();
    const kube = replacements.getByRole("listitem").filter({ hasText: "kubernetis" });
    await kube.getByText("Kubernetes (k8s)").waitFor();
    await eventually(async () => assert.equal(await kube.getByText("Learned").count(), 0));
    assert.equal(stored().replacements.length, 4);
    await screenshots(page, "settings-dictation-replacements", { of: history });

    // A phrase too long for the store is refused with its words.
    await heard.fill("x".repeat(200));
    await write.fill("y".repeat(500));
    await write.evaluate((el) => { el.removeAttribute("maxlength"); });
    await write.fill("y".repeat(501));
    await button.click();
    await history.getByRole("alert").filter({ hasText: "Enter a short phrase and its replacement" }).waitFor();
    assert.equal(stored().replacements.length, 4);

    await replacements.getByRole("button", { name: "Delete replacement open ai" }).click();
    await replacements.getByRole("listitem").filter({ hasText: "OpenAI" }).waitFor({ state: "detached" });
    assert.deepEqual(stored().replacements.map((r) => r.heard), ["kubernetis", "Jon", "post gres"]);
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});
