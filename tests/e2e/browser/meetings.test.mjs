// The meetings page in a real browser against a real vantiro_log: meetings stored through the
// program's own commands are listed, found by a word of their transcript, renamed and deleted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, screenshotPath } from "./harness.mjs";

const app = new RunningApp();
let context;
const ids = {};

function segments(lines) {
  return lines.map(([speaker, text], i) => ({
    id: "seg_" + i, text, timestamp: "00:00:" + String(i * 5).padStart(2, "0"), audio_start_time: i * 5,
    audio_end_time: i * 5 + 4, duration: 4, speaker, word_timings: null,
  }));
}

async function save(title, lines) {
  const answer = await app.call("api_save_transcript", { meetingTitle: title, transcripts: segments(lines), folderPath: null });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.meeting_id;
}

before(async () => {
  await app.start();
  await app.initializeDatabase();
  ids.hiring = await save("Hiring plan", [["Bob", "We open two positions in spring."]]);
  ids.design = await save("Design sync", [["Cleo", "The new layout ships next week."], ["You", "Fine by me."]]);
  ids.budget = await save("Budget review", [["Anna", "The quarterly budget review is on track."], ["Bob", "Good news."]]);
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const list = (page) => page.getByRole("list", { name: "Meetings" });
const titles = (page) => list(page).getByRole("listitem").locator("a.title").allTextContents();

test("lists the stored meetings newest first with their facts", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "3 meetings." }).waitFor();
    assert.deepEqual(await titles(page), ["Budget review", "Design sync", "Hiring plan"]);
    const design = list(page).getByRole("listitem").filter({ hasText: "Design sync" });
    assert.match(await design.locator(".facts").textContent(), /· 9 s · 2 speakers$/);
    assert.equal(await design.getByRole("link").getAttribute("href"), "/meeting-details.html?id=" + encodeURIComponent(ids.design));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("meetings-" + scheme + ".png");
      if (file) await page.screenshot({ path: file, fullPage: true });
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a word of a transcript finds its meeting with the word marked", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await list(page).waitFor();
    // Typed key by key, as a person searches.
    await page.getByRole("searchbox", { name: "Search meetings" }).pressSequentially("quarter");
    const hits = page.getByRole("list", { name: "Transcript matches" });
    await hits.getByRole("listitem").first().waitFor();
    assert.equal(await hits.getByRole("listitem").count(), 1);
    const hit = hits.getByRole("listitem").first();
    assert.equal(await hit.getByRole("link").textContent(), "Budget review");
    assert.equal(await hit.getByRole("link").getAttribute("href"), "/meeting-details.html?id=" + encodeURIComponent(ids.budget));
    assert.deepEqual(await hit.locator("mark").allTextContents(), ["quarterly"]);
    assert.equal(await hit.locator(".snippet").textContent(), "The quarterly budget review is on track.");
    await page.getByRole("status", { name: "Transcript search" }).filter({ hasText: "1 match in the transcripts." }).waitFor();

    // A title word narrows the list and is marked there too.
    await page.getByRole("searchbox", { name: "Search meetings" }).fill("design");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "1 title matches." }).waitFor();
    assert.deepEqual(await list(page).locator("mark").allTextContents(), ["Design"]);
    await page.getByRole("status", { name: "Transcript search" }).filter({ hasText: "No transcript mentions \u201cdesign\u201d." }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a meeting is renamed in place from the keyboard", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Rename Design sync" }).click();
    const field = page.getByRole("textbox", { name: "New title for Design sync" });
    assert.equal(await field.evaluate((f) => f === document.activeElement), true);
    await field.fill("Design sync, week 12");
    await page.keyboard.press("Enter");
    await page.getByRole("status", { name: "Notice" })
      .filter({ hasText: "Renamed \u201cDesign sync\u201d to \u201cDesign sync, week 12\u201d." }).waitFor();
    assert.deepEqual(await titles(page), ["Budget review", "Design sync, week 12", "Hiring plan"]);
    const stored = (await app.call("api_get_meetings")).body.find((m) => m.id === ids.design);
    assert.equal(stored.title, "Design sync, week 12");

    // Escape leaves the title as it was.
    await page.getByRole("button", { name: "Rename Hiring plan" }).click();
    await page.getByRole("textbox", { name: "New title for Hiring plan" }).fill("Something else");
    await page.keyboard.press("Escape");
    assert.deepEqual(await titles(page), ["Budget review", "Design sync, week 12", "Hiring plan"]);
    assert.equal(await page.getByRole("button", { name: "Rename Hiring plan" }).evaluate((b) => b === document.activeElement), true);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a rename the back end refuses is shown in its own words", async () => {
  const gone = await save("Short lived", [["Eve", "Hello."]]);
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Rename Short lived" }).click();
    assert.equal((await app.call("api_delete_meeting", { meetingId: gone })).status, 200);
    await page.getByRole("textbox", { name: "New title for Short lived" }).fill("Renamed");
    await page.getByRole("button", { name: "Save title" }).click();
    await page.getByRole("alert").filter({ hasText: "Could not rename the meeting: No meeting found with id " + gone }).waitFor();
    assert.deepEqual(errors.filter((e) => !/status of 422/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("a meeting is deleted only after its confirmation", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Delete Hiring plan" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete this meeting?" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /\u201cHiring plan\u201d will be deleted with its transcript/);
    // The harmless answer has the focus, and Escape gives it.
    assert.equal(await dialog.getByRole("button", { name: "Cancel" }).evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.ok((await titles(page)).includes("Hiring plan"));

    await page.getByRole("button", { name: "Delete Hiring plan" }).click();
    await dialog.getByRole("button", { name: "Delete meeting" }).click();
    await page.getByRole("status", { name: "Notice" }).filter({ hasText: "Deleted \u201cHiring plan\u201d." }).waitFor();
    assert.ok(!(await titles(page)).includes("Hiring plan"));
    assert.equal(await page.getByRole("searchbox", { name: "Search meetings" }).evaluate((b) => b === document.activeElement), true);
    const metadata = await app.call("api_get_meeting_metadata", { meetingId: ids.hiring });
    assert.equal(metadata.status, 422);
    assert.equal(metadata.body, "Meeting not found: " + ids.hiring);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("every control is reachable by keyboard in order and named", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await list(page).waitFor();
    const reached = [];
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => {
        const e = document.activeElement;
        const label = e.labels?.[0]?.textContent ?? e.getAttribute("aria-label") ?? e.textContent;
        return e.tagName.toLowerCase() + ": " + label.trim();
      }));
    }
    assert.deepEqual(reached, ["a: Record", "a: Meetings", "a: Settings", "input: Search meetings", "a: Budget review",
                               "button: Rename Budget review", "button: Delete Budget review"]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("many meetings are shown a page at a time and the page reflows at 200 % zoom", async () => {
  const values = [];
  for (let i = 0; i < 45; i++) {
    const stamp = "2024-01-" + String(1 + (i % 28)).padStart(2, "0") + "T09:" + String(i).padStart(2, "0") + ":00+00:00";
    values.push("('bulk-" + i + "', 'Bulk meeting " + i + "', '" + stamp + "', '" + stamp + "')");
  }
  app.sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES " + values.join(", "));
  // 200 % of a 1280 × 800 window is a 640 × 400 layout viewport.
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 640, height: 400 } });
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "47 meetings." }).waitFor();
    const pager = page.getByRole("navigation", { name: "Meeting pages" });
    assert.match(await pager.textContent(), /Page 1 of 3/);
    assert.equal(await list(page).getByRole("listitem").count(), 20);
    assert.equal(await pager.getByRole("button", { name: "Previous page" }).isDisabled(), true);
    await pager.getByRole("button", { name: "Next page" }).click();
    await pager.getByRole("button", { name: "Next page" }).click();
    assert.match(await pager.textContent(), /Page 3 of 3/);
    assert.equal(await list(page).getByRole("listitem").count(), 7);
    assert.equal(await pager.getByRole("button", { name: "Next page" }).isDisabled(), true);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, "page is " + overflow + " px wider than the window");
    const file = screenshotPath("meetings-zoom-200.png");
    if (file) await page.screenshot({ path: file, fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
