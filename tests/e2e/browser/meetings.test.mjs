// The meetings page in a real browser against a real vantiro_log: meetings stored through the
// program's own commands are listed by day with their first lines, found by title and by
// transcript in one list, renamed and deleted; ten thousand of them open without drawing them all.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, screenshotPath, waitForFocus, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;
const ids = {};

function segments(lines, step = 5) {
  return lines.map(([speaker, text], i) => ({
    id: "seg_" + i, text, timestamp: "2026-12-17T09:00:0" + i + ".000+00:00", audio_start_time: i * step,
    audio_end_time: i * step + step - 1, duration: step - 1, speaker, word_timings: null,
  }));
}

async function save(title, lines, step) {
  const answer = await app.call("api_save_transcript", { meetingTitle: title, transcripts: segments(lines, step), folderPath: null });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.meeting_id;
}

// Local midnight `days` ago plus `hours`, as the database stores times.
function daysAgo(days, hours) {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - days);
  d.setHours(hours);
  return d.toISOString().replace("Z", "+00:00");
}

function backdate(id, when) {
  app.sql("UPDATE meetings SET created_at = '" + when + "' WHERE id = '" + id + "'");
}

// The meetings the tests find, stored once the empty page has been seen.
let stored = null;
function storeMeetings() {
  stored ??= (async () => {
    ids.planning = await save("Quarterly planning", [
      ["Anna", "Welcome everyone, let us start."],
      ["Bob", "We set the budget for the next quarter."],
    ], 73);
    ids.hiring = await save("Hiring plan", [["Bob", "We open two positions in spring."]]);
    ids.design = await save("Design sync", [["Cleo", "The new layout ships next week."], ["You", "Fine by me."]]);
    ids.budget = await save("Budget review", [["Anna", "The quarterly budget review is on track."], ["Bob", "Good news."]]);
    backdate(ids.planning, "2024-05-02T13:30:00+00:00");
    backdate(ids.hiring, daysAgo(1, 15));
    backdate(ids.design, daysAgo(0, 11));
    backdate(ids.budget, daysAgo(0, 12));
    // A finished summary gives the list its first line of text.
    const summary = JSON.stringify({ markdown: "# Quarterly planning\n\n## Summary\n\nThe team fixed the **budget** for Q3." });
    app.sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('" + ids.planning +
            "', 'completed', 'x', 'x', '" + summary.replaceAll("'", "''") + "')");
  })();
  return stored;
}

before(async () => {
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const list = (page) => page.getByRole("list", { name: "Meetings" });
const titles = (page) => list(page).locator("li.meeting a.title").allTextContents();
const row = (page, title) => list(page).locator("li.meeting").filter({ has: page.locator("a.title", { hasText: title }) });
const results = (page) => page.getByRole("list", { name: "Search results" });
const result = (page, title) => results(page).locator("li.result").filter({ has: page.locator("a.title", { hasText: title }) });
const searchBox = (page) => page.getByRole("searchbox", { name: "Search meetings" });
const ISO = /\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

test("with no meetings the page says how to begin", async () => {
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("status", { name: "Meeting count" })
      .filter({ hasText: "No meetings yet. Record one on the Record page, or import a recording." }).waitFor();
    await eventually(async () => assert.equal(await list(page).count(), 0));
    await screenshots(page, "meetings-empty");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("lists the stored meetings by day, newest first, with their facts and first lines", async () => {
  await storeMeetings();
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "4 meetings." }).waitFor();
    await eventually(async () =>
      assert.deepEqual(await titles(page), ["Budget review", "Design sync", "Hiring plan", "Quarterly planning"]));
    const days = list(page).getByRole("heading", { level: 3 });
    await eventually(async () => assert.deepEqual(await days.allTextContents(), ["Today", "Yesterday", "Thursday, May 2, 2024"]));
    await eventually(async () =>
      assert.deepEqual(await page.getByRole("list", { name: "Today" }).locator("a.title").allTextContents(), ["Budget review", "Design sync"]));

    const design = row(page, "Design sync");
    await eventually(async () => assert.match(await design.locator(".facts").textContent(), /^11:00\s?AM · 9 s · 2 speakers$/));
    await eventually(async () =>
      assert.equal(await design.locator(".first-line").textContent(), "\u201cThe new layout ships next week.\u201d"));
    await eventually(async () =>
      assert.equal(await design.getByRole("link").getAttribute("href"), "/meeting-details.html?id=" + encodeURIComponent(ids.design)));
    // The summary's first line of text, its heading and marks left out.
    await eventually(async () =>
      assert.equal(await row(page, "Quarterly planning").locator(".first-line").textContent(), "The team fixed the budget for Q3."));
    assert.doesNotMatch(await list(page).textContent(), ISO);
    // Importing waits behind its button.
    await eventually(async () => assert.equal(await page.getByRole("region", { name: "Import a file" }).isVisible(), false));
    await screenshots(page, "meetings-by-day");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a search answers title and transcript matches in one list, marked and linked to their lines", async () => {
  await storeMeetings();
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await list(page).waitFor();
    // Typed key by key, as a person searches.
    await searchBox(page).pressSequentially("budget");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /^2 meetings match “budget”\.$/ }).waitFor();
    await eventually(async () => assert.equal(await list(page).count(), 0, "the day list gives way to the results"));
    // The title match first, then the one found by its transcript alone.
    await eventually(async () =>
      assert.deepEqual(await results(page).locator("a.title").allTextContents(), ["Budget review", "Quarterly planning"]));
    await eventually(async () => assert.deepEqual(await results(page).locator("a.title mark").allTextContents(), ["Budget"]));

    const budget = result(page, "Budget review");
    await eventually(async () =>
      assert.deepEqual(await budget.locator(".places li").allTextContents(), ["The quarterly budget review is on track."]));
    await eventually(async () => assert.deepEqual(await budget.locator(".places mark").allTextContents(), ["budget"]));
    const planning = result(page, "Quarterly planning");
    await eventually(async () =>
      assert.equal(await planning.locator("a.title").getAttribute("href"), "/meeting-details.html?id=" + encodeURIComponent(ids.planning)));
    // The place opens the meeting at its line (its time stamp and excerpt), with the words to find there.
    await eventually(async () => assert.equal(await planning.locator("a.place").getAttribute("href"),
                                              "/meeting-details.html?id=" + encodeURIComponent(ids.planning) + "&stamp=" +
                                              encodeURIComponent("2026-12-17T09:00:01.000+00:00") + "&excerpt=" +
                                              encodeURIComponent("We set the budget for the next quarter.") + "&find=budget"));
    await eventually(async () => assert.match(await planning.locator(".facts").textContent(), /^Thursday, May 2, 2024, /));
    assert.doesNotMatch(await results(page).textContent(), ISO);
    await screenshots(page, "meetings-search");
    // The marked words read at AA contrast in both themes, in a title link as in a line.
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await eventually(async () => {
        const ratios = await results(page).locator("mark").evaluateAll((marks) => marks.map((m) => {
          const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const style = getComputedStyle(m);
          const [a, b] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))];
          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        }));
        assert.ok(ratios.length > 0 && ratios.every((r) => r >= 4.5), scheme + ": " + ratios.map((r) => r.toFixed(2)));
      });
    }
    await page.emulateMedia({ colorScheme: "light" });

    // A title word alone: no place to show, the meeting's first line instead.
    await searchBox(page).fill("design");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /^1 meeting match “design”\.$/ }).waitFor();
    await eventually(async () => assert.deepEqual(await results(page).locator("mark").allTextContents(), ["Design"]));
    await eventually(async () => assert.equal(await result(page, "Design sync").locator(".first-line").count(), 1));

    await searchBox(page).fill("zeppelin");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "Nothing matches \u201czeppelin\u201d." }).waitFor();
    await screenshots(page, "meetings-search-nothing");
    // Escape gives the list back.
    await searchBox(page).press("Escape");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "4 meetings." }).waitFor();
    await eventually(async () => assert.equal(await list(page).count(), 1));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a meeting is renamed in place from the keyboard", async () => {
  await storeMeetings();
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Rename Design sync" }).click();
    const field = page.getByRole("textbox", { name: "New title for Design sync" });
    await waitForFocus(field, "the title field");
    await screenshots(page, "meetings-rename");
    await field.fill("Design sync, week 12");
    await page.keyboard.press("Enter");
    await page.getByRole("status", { name: "Notice" })
      .filter({ hasText: "Renamed \u201cDesign sync\u201d to \u201cDesign sync, week 12\u201d." }).waitFor();
    await eventually(async () =>
      assert.deepEqual(await titles(page), ["Budget review", "Design sync, week 12", "Hiring plan", "Quarterly planning"]));
    const stored = (await app.call("api_get_meetings")).body.find((m) => m.id === ids.design);
    assert.equal(stored.title, "Design sync, week 12");

    // Escape leaves the title as it was.
    await page.getByRole("button", { name: "Rename Hiring plan" }).click();
    await page.getByRole("textbox", { name: "New title for Hiring plan" }).fill("Something else");
    await page.keyboard.press("Escape");
    await eventually(async () =>
      assert.deepEqual(await titles(page), ["Budget review", "Design sync, week 12", "Hiring plan", "Quarterly planning"]));
    await waitForFocus(page.getByRole("button", { name: "Rename Hiring plan" }), "the rename button");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a rename the back end refuses is shown in its own words", async () => {
  await storeMeetings();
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
  await storeMeetings();
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await page.getByRole("button", { name: "Delete Hiring plan" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete this meeting?" });
    await dialog.waitFor();
    await eventually(async () =>
      assert.match(await dialog.textContent(), /\u201cHiring plan\u201d will be deleted with its transcript/));
    await screenshots(page, "meetings-delete");
    // The harmless answer has the focus, and Escape gives it.
    await waitForFocus(dialog.getByRole("button", { name: "Cancel" }), "Cancel");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await eventually(async () => assert.ok((await titles(page)).includes("Hiring plan")));
    // The focus goes back to the row's button, by Escape as by Cancel, opened from the keyboard too.
    const remove = page.getByRole("button", { name: "Delete Hiring plan" });
    await waitForFocus(remove, "Delete Hiring plan");
    await remove.press("Enter");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitForFocus(remove, "Delete Hiring plan");

    await page.getByRole("button", { name: "Delete Hiring plan" }).click();
    await dialog.getByRole("button", { name: "Delete meeting" }).click();
    await page.getByRole("status", { name: "Notice" }).filter({ hasText: "Deleted \u201cHiring plan\u201d." }).waitFor();
    await eventually(async () => assert.ok(!(await titles(page)).includes("Hiring plan")));
    // Its day had no other meeting: the day goes with it.
    await eventually(async () =>
      assert.deepEqual(await list(page).getByRole("heading", { level: 3 }).allTextContents(), ["Today", "Thursday, May 2, 2024"]));
    await waitForFocus(searchBox(page), "the search box");
    const metadata = await app.call("api_get_meeting_metadata", { meetingId: ids.hiring });
    assert.equal(metadata.status, 422);
    assert.equal(metadata.body, "Meeting not found: " + ids.hiring);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("every control is reachable by keyboard in order and named", async () => {
  await storeMeetings();
  const { page, errors } = await openPage(context, meetingsUrl());
  try {
    await list(page).waitFor();
    const reached = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => {
        const e = document.activeElement;
        const label = e.labels?.[0]?.textContent ?? e.getAttribute("aria-label") ?? e.textContent;
        return e.tagName.toLowerCase() + ": " + label.trim();
      }));
    }
    assert.deepEqual(reached, ["a: Skip to meetings", "a: Record", "a: Meetings", "a: Calendar", "a: Inbox", "a: Chat", "a: Tasks", "a: Time",
                               "a: Settings", "input: Search meetings", "button: Import",
                               "a: Budget review", "button: Rename Budget review", "button: Delete Budget review"]);
    // The skip link leads past the header and the action items to the search.
    const skip = page.getByRole("link", { name: "Skip to meetings" });
    await skip.focus();
    await waitForFocus(skip, "the skip link");
    await screenshots(page, "meetings-skip-link");
    await page.keyboard.press("Enter");
    await waitForFocus(searchBox(page), "the search box");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// More meetings than the page first draws: their first rows come before the whole list has been
// read, without their actions, and are the command's own, whatever the titles hold.
test("a long list shows its first rows as the command answers them, with their actions once the whole list is in", async () => {
  await storeMeetings();
  const tricky = ['Quote "},{"id":"fake","title":"no"} and {"', "Ends with a backslash \\", "Brace },{ and ü, 日本", "Tab\there"];
  const values = Array.from({ length: 70 }, (_, i) =>
    "('tricky-" + i + "', '" + (tricky[i % tricky.length] + " " + i).replaceAll("'", "''") + "', '2030-01-01T00:" +
    String(59 - (i % 60)).padStart(2, "0") + ":00+00:00', 'x')").join(", ");
  app.sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES " + values);
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  // What the page showed when its first rows appeared.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      const rows = document.querySelectorAll("li.meeting");
      if (rows.length === 0) return;
      observer.disconnect();
      window.__first = {
        rows: rows.length,
        state: document.querySelector('[aria-label="Meeting count"]')?.textContent,
        renameEnabled: [...document.querySelectorAll("li.meeting button")].some((b) => !b.disabled),
      };
    }).observe(document, { childList: true, subtree: true });
  });
  try {
    await page.goto(meetingsUrl());
    const answer = await app.call("api_get_meetings");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: answer.body.length.toLocaleString("en-US") + " meetings." }).waitFor();
    await eventually(async () =>
      assert.deepEqual(await page.evaluate(() => window.__first), { rows: 50, state: "Loading the meetings\u2026", renameEnabled: false }));
    await eventually(async () => assert.deepEqual(await titles(page), answer.body.slice(0, 50).map((m) => m.title)));
    await page.getByRole("button", { name: "Rename Tab\there 3", exact: true }).click();
    await page.getByRole("textbox", { name: /^New title for/ }).press("Escape");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    app.sql("DELETE FROM meetings WHERE id LIKE 'tricky-%'");
  }
});

test("ten thousand meetings open with their first rows drawn, grow as the list scrolls, and reflow at 200 % zoom", async () => {
  await storeMeetings();
  app.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000)
    INSERT INTO meetings (id, title, created_at, updated_at)
    SELECT 'bulk-' || i, 'Bulk meeting ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 3600, 'unixepoch'),
           'x' FROM n;`);
  // 200 % of a 1280 × 800 window is a 640 × 400 layout viewport.
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 640, height: 400 } });
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /^10,00\d meetings\.$/ }).waitFor();
    const drawn = () => list(page).locator("li.meeting").count();
    await eventually(async () => assert.equal(await drawn(), 50));
    const more = page.getByRole("button", { name: "Show more meetings" });
    // The button draws fifty more. It is pressed where it stands: scrolled into view, the list's
    // end draws more on its own and moves the button away from the pointer.
    await more.evaluate((button) => button.click());
    await page.waitForFunction(() => document.querySelectorAll("li.meeting").length >= 100);
    // Scrolling to the end draws the next ones on its own.
    const before = await drawn();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction((n) => document.querySelectorAll("li.meeting").length > n, before);
    await eventually(async () => assert.match(await page.locator(".list-end").textContent(), /\d,\d{3} more meetings/));
    // A title word finds among all of them, and the results too come a part at a time.
    await searchBox(page).fill("Bulk meeting 9876");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /^1 meeting match/ }).waitFor();
    await searchBox(page).fill("Bulk");
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /^10,000 meetings match/ }).waitFor();
    await eventually(async () => assert.equal(await results(page).locator("li.result").count(), 50));
    await page.getByRole("button", { name: "Show more results" }).waitFor();
    await searchBox(page).fill("");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, "page is " + overflow + " px wider than the window");
    const file = screenshotPath("meetings-zoom-200.png");
    if (file) await page.screenshot({ path: file });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
