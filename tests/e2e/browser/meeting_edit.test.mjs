// Correcting a stored meeting on its page, in a real browser against a real vantiro_log: a line's
// words and speaker where the line stands in the long list (Enter and leaving the line save,
// Escape cancels, a refusal keeps what was typed), the people, the calendar link, and "Open
// folder", which says plainly that a program without a desktop cannot show it. Every state is
// photographed in both themes at both sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, waitForFocus, recordingMetadata, eventually } from "./harness.mjs";
import { saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const detailsUrl = (id) => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
const quote = (s) => "'" + s.replace(/'/g, "''") + "'";
// The stored speaker and words of a meeting's line n (the fixture starts one every 3 s).
const stored = (meeting, n) =>
  app.sql("SELECT speaker || '|' || transcript FROM transcripts WHERE meeting_id = " + quote(meeting) + " AND audio_start_time = " + n * 3).trim();
const participants = (id) => app.sql("SELECT ifnull(participants, 'NULL') FROM meetings WHERE id = " + quote(id)).trim();
const calendar = (id) =>
  app.sql("SELECT ifnull(calendar_event_key, 'NULL') || ' ' || ifnull(meeting_link, 'NULL') FROM meetings WHERE id = " + quote(id)).trim();

// A refusal of the database for the whole table, until it is lifted.
const refuse = (table) =>
  app.sql("CREATE TRIGGER refuse_" + table + " BEFORE UPDATE ON " + table + " BEGIN SELECT RAISE(ABORT, 'the disk is write-protected'); END;");
const allow = (table) => app.sql("DROP TRIGGER refuse_" + table + ";");

function clean(errors) {
  // The refusals under test answer 4xx/5xx, which the browser reports; nothing else may show.
  assert.deepEqual(errors.filter((e) => !/status of (422|500)/.test(e)), []);
}

const LONG = Array.from({ length: 130 }, (_, i) => [i % 2 ? "Bob" : "Anna", "Point " + i + " of the review, said at length so the line wraps on a narrow pane."]);

test("a line's words and speaker are corrected where the line stands", async () => {
  const id = await saveMeeting(app, "Quarterly review", segments(LONG));
  const { page, errors } = await openPage(context, detailsUrl(id));
  try {
    const list = page.getByRole("list", { name: "Transcript" });
    await page.getByRole("status", { name: "Transcript state" }).getByText("130 lines.").waitFor();
    await page.getByText("E or a double click corrects a line.").waitFor();

    // Well down the list: the line keeps its place in the scrolled list while it is corrected.
    const row = (n) => list.locator('[data-index="' + n + '"]');
    await list.focus();
    await page.keyboard.press("End");
    for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowUp");
    await waitForFocus(row(89), "line 90");
    const scrolled = await list.evaluate((el) => el.scrollTop);
    assert.ok(scrolled > 1000, "the list is scrolled far down: " + scrolled);
    const topOf = () => row(89).evaluate((el) => Math.round(el.getBoundingClientRect().top));
    const top = await topOf();

    await page.keyboard.press("e");
    const editor = row(89).getByRole("form", { name: /Edit the line at/ });
    const words = editor.getByRole("textbox", { name: "Words" });
    await waitForFocus(words, "the line's words");
    await words.fill("Point 89: the budget is approved.");
    await editor.getByRole("combobox", { name: "Speaker" }).fill("Remote");
    await words.press("Enter");
    await row(89).locator(".text").getByText("Point 89: the budget is approved.").waitFor();
    await eventually(async () => assert.equal(await row(89).locator(".speaker").textContent(), "Remote"));
    assert.equal(stored(id, 89), "Remote|Point 89: the budget is approved.");
    await waitForFocus(row(89), "the corrected line");
    await eventually(async () => assert.equal(await list.evaluate((el) => el.scrollTop), scrolled, "the list did not move"));
    await eventually(async () => assert.equal(await topOf(), top, "the line stands where it stood"));

    // Escape puts the line back as it was; nothing is stored. A new window size keeps the line
    // being corrected in view, with what was typed.
    await page.keyboard.press("e");
    await words.fill("Something else entirely");
    await screenshots(page, "meeting-edit-line");
    await eventually(async () => assert.equal(await words.inputValue(), "Something else entirely"));
    await words.focus();
    await words.press("Escape");
    await row(89).locator(".text").getByText("Point 89: the budget is approved.").waitFor();
    await eventually(async () => assert.equal(await editor.count(), 0));
    assert.equal(stored(id, 89), "Remote|Point 89: the budget is approved.");
    await waitForFocus(row(89), "the line after Escape");

    // Leaving the line saves it: the focused line's "Edit" button, then a click elsewhere on the page.
    await row(88).locator(".speaker").click();
    await waitForFocus(row(88), "line 89");
    await eventually(async () =>
      assert.equal(await list.getByRole("button", { name: /Edit the line at/ }).count(), 1, "only the focused line offers it"));
    await screenshots(page, "meeting-edit-offered");
    // The new sizes of the photographs reflow the list; the line is pointed at again.
    await row(88).locator(".speaker").click();
    await row(88).getByRole("button", { name: /Edit the line at/ }).click();
    const other = row(88).getByRole("textbox", { name: "Words" });
    await waitForFocus(other, "line 89's words");
    await other.fill("Point 88, corrected by leaving the line.");
    await page.locator("#meeting-title").click();
    await row(88).locator(".text").getByText("Point 88, corrected by leaving the line.").waitFor();
    assert.equal(stored(id, 88), "Anna|Point 88, corrected by leaving the line.");

    // A refusal is shown beside the line, and what was typed stays until it is saved.
    refuse("transcripts");
    try {
      await row(87).locator(".text").dblclick();
      const third = row(87).getByRole("textbox", { name: "Words" });
      await third.fill("Point 87, kept through a refusal.");
      await third.press("Enter");
      await row(87).getByRole("alert").getByText("The words were not saved: Failed to update transcript:").waitFor();
      await eventually(async () => assert.match(await row(87).getByRole("alert").textContent(), /write-protected/));
      await eventually(async () => assert.equal(await third.inputValue(), "Point 87, kept through a refusal."));
      assert.equal(stored(id, 87), "Bob|Point 87 of the review, said at length so the line wraps on a narrow pane.");
      await screenshots(page, "meeting-edit-line-refused");
    } finally {
      allow("transcripts");
    }
    await row(87).getByRole("button", { name: "Save" }).click();
    await row(87).locator(".text").getByText("Point 87, kept through a refusal.").waitFor();
    assert.equal(stored(id, 87), "Bob|Point 87, kept through a refusal.");

    // The corrections are what the page reads the next time.
    // F2 opens the focused line as E does.
    await row(86).locator(".speaker").click();
    await page.keyboard.press("F2");
    await waitForFocus(row(86).getByRole("textbox", { name: "Words" }), "line 87's words");
    await page.keyboard.press("Escape");
    await waitForFocus(row(86), "line 87 after Escape");

    await page.reload();
    await page.getByRole("status", { name: "Transcript state" }).getByText("130 lines.").waitFor();
    await list.focus();
    await page.keyboard.press("End");
    await row(89).locator(".text").getByText("Point 89: the budget is approved.").waitFor();
    clean(errors);
  } finally {
    await page.close();
  }
});

test("the people, the calendar link and the folder are shown and changed on the meeting's page", async () => {
  const folder = join(app.folder("recordings"), "Planning 2026-03-02");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Planning"));
  const id = await saveMeeting(app, "Planning", segments([["Anna", "Let us plan."]]), folder);
  const { page, errors } = await openPage(context, detailsUrl(id));
  try {
    const people = page.getByRole("group", { name: "People" });
    // Nobody is listed yet, but the transcript's speaker has a name: the page says both.
    await people.getByText("No one added yet; the transcript names Anna.").waitFor();
    await screenshots(page, "meeting-people-from-speakers", { of: people });
    const add = people.getByRole("textbox", { name: "Add a person" });
    for (const name of ["Ann", "  Bo Li "]) {
      await add.fill(name);
      await add.press("Enter");
      await people.getByRole("listitem").filter({ hasText: name.trim() }).waitFor();
    }
    assert.equal(participants(id), '["Ann","Bo Li"]');
    await people.getByRole("button", { name: "Remove Ann" }).click();
    await people.getByRole("listitem").filter({ hasText: "Ann" }).waitFor({ state: "detached" });
    assert.equal(participants(id), '["Bo Li"]');

    // A refusal keeps the name typed and the list as stored.
    refuse("meetings");
    try {
      await add.fill("Cy");
      await add.press("Enter");
      await people.getByRole("alert").getByText("The people were not saved: Failed to save participants:").waitFor();
      await eventually(async () => assert.equal(await add.inputValue(), "Cy"));
      await eventually(async () => assert.deepEqual(await people.getByRole("listitem").allTextContents(), ["Bo Li\u00d7"]));
      await screenshots(page, "meeting-people-refused");
    } finally {
      allow("meetings");
    }
    await add.press("Enter");
    await people.getByRole("listitem").filter({ hasText: "Cy" }).waitFor();
    assert.equal(participants(id), '["Bo Li","Cy"]');

    // The calendar link: without an account the appointment is typed as its key.
    const shown = page.getByRole("group", { name: "Calendar" });
    await shown.getByText("Not linked to an appointment.").waitFor();
    await shown.getByRole("button", { name: "Link" }).click();
    const form = page.getByRole("form", { name: "Calendar link" });
    // Without an account there is nothing to choose from: the form says what linking needs, and
    // a key typed by hand is still taken.
    const hint = form.getByText("Your appointments are offered here once a vantiro account is signed in.");
    await hint.waitFor();
    await form.locator('a[href="/settings.html#account"]', { hasText: "Sign in under Settings → Account" }).waitFor();
    await form.getByRole("textbox", { name: "Appointment" }).fill("appointment:apt-42");
    const link = form.getByRole("textbox", { name: "Call link" });
    await link.fill("ftp://files.example.org/call");
    await form.getByRole("button", { name: "Save link" }).click();
    await form.getByRole("alert").getByText("A call link begins with https:// or http://").waitFor();
    assert.equal(calendar(id), "NULL NULL", "nothing is stored for a link that would be dropped");
    await link.fill("  https://meet.example.org/Plan-42 ");
    await screenshots(page, "meeting-calendar-edit");
    await form.getByRole("button", { name: "Save link" }).click();
    await shown.getByText("Appointment apt-42").waitFor();
    await eventually(async () =>
      assert.equal(await shown.getByRole("link", { name: "Call link" }).getAttribute("href"), "https://meet.example.org/Plan-42"));
    assert.equal(calendar(id), "appointment:apt-42 https://meet.example.org/Plan-42");

    // "Open folder" on a program without a desktop says so, and where the folder is.
    await page.getByRole("button", { name: "Open folder" }).click();
    const problem = page.locator(".meeting-folder").getByRole("alert");
    await problem.getByText("The folder could not be opened: the program runs without a desktop, so there is no file manager to show it in.").waitFor();
    await eventually(async () => assert.equal(await problem.locator(".folder-path").textContent(), folder));
    await screenshots(page, "meeting-links");

    // Removing the link clears both.
    await shown.getByRole("button", { name: "Change" }).click();
    await form.getByRole("button", { name: "Remove the link" }).click();
    await shown.getByText("Not linked to an appointment.").waitFor();
    assert.equal(calendar(id), "NULL NULL");
    clean(errors);
  } finally {
    await page.close();
  }
});
