// The open action items of every meeting on the meetings page: grouped by meeting, newest first,
// with owner and due date; marking one done stores it, and each group leads to its meeting. Due
// dates written in words or as the reader writes dates become days, overdue ones first.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;
let older;
let newer;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  older = await saveMeeting(app, "Budget review", segments(LINES));
  newer = await saveMeeting(app, "Launch planning", segments(LINES));
  // Created a second apart, so that the newer meeting is listed first.
  app.sql("UPDATE meetings SET created_at = '2026-12-01T09:00:00+00:00' WHERE id = '" + older + "'");
  app.sql("UPDATE meetings SET created_at = '2026-12-02T09:00:00+00:00' WHERE id = '" + newer + "'");
  const add = (meetingId, text, owner = null, dueDate = null) =>
    app.call("api_create_action_item", { meetingId, text, owner, dueDate });
  await add(older, "Send the revised budget", "Ann", "Friday");
  await add(older, "Book the room");
  await add(newer, "Draft the launch post", "Grace");
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

test("open action items of every meeting, grouped by meeting, can be marked done", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meetings.html#token=" + app.bridge.info.token);
  try {
    const region = page.getByRole("region", { name: "Open action items" });
    await region.getByText("Send the revised budget").waitFor();
    await eventually(async () =>
      assert.deepEqual(await region.getByRole("heading", { level: 3 }).allTextContents(), ["Launch planning", "Budget review"]));
    const budget = region.getByRole("list", { name: "Open items of Budget review" });
    await eventually(async () =>
      assert.deepEqual(await budget.locator(".item-text").allTextContents(), ["Send the revised budget", "Book the room"]));
    // "Friday", written today, is the first Friday from today, in the reader's own form.
    const friday = await page.evaluate(() => {
      const d = new Date();
      d.setDate(d.getDate() + ((5 - d.getDay() + 7) % 7));
      return new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(d);
    });
    await eventually(async () => assert.equal(await budget.locator(".item-meta").first().textContent(), "Ann · due " + friday));
    await screenshots(page, "meetings-open-action-items");

    await budget.getByRole("checkbox", { name: "Book the room" }).check();
    await eventually(async () => assert.deepEqual((await app.call("api_get_all_action_items", {})).body.map((item) => item.text),
                                                  ["Draft the launch post", "Send the revised budget"]));

    await region.getByRole("link", { name: "Budget review" }).click();
    await page.waitForURL(new RegExp("/meeting-details\\.html\\?id=" + older));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("the open items stand above a long meeting list with their count, folded past the first few", async () => {
  app.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 250)
    INSERT INTO meetings (id, title, created_at, updated_at)
    SELECT 'many-' || i, 'Weekly sync ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 - i * 7200, 'unixepoch'), 'x' FROM n;`);
  for (let i = 1; i <= 5; i++)
    await app.call("api_create_action_item", { meetingId: newer, text: "Follow-up " + i, owner: null, dueDate: null });
  // Past its date: it comes first, with its meeting, whatever the meetings' order.
  const lastWeek = new Date(Date.now() - 7 * 86400000).toISOString().slice(0, 10);
  await app.call("api_create_action_item", { meetingId: older, text: "Sign the contract", owner: "Ann", dueDate: lastWeek });
  const { page, errors } = await openPage(context, app.origin + "/meetings.html#token=" + app.bridge.info.token,
                                         { viewport: { width: 900, height: 700 } });
  try {
    const region = page.getByRole("region", { name: "Open action items" });
    // Eight open (one was marked done above): five shown, the rest behind the fold.
    await region.locator(".item-count").filter({ hasText: /^8$/ }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".open-action-items .item-text").length === 5);
    await eventually(async () => assert.equal(await region.locator(".item-text").first().textContent(), "Sign the contract"));
    await eventually(async () => assert.equal(await region.getByRole("heading", { level: 3 }).first().textContent(), "Budget review"));
    // A tick changes the count on the button at once.
    await region.getByRole("button", { name: "Show all 8 items" }).waitFor();
    await region.getByRole("checkbox", { name: "Follow-up 1" }).check();
    const unfold = region.getByRole("button", { name: "Show all 7 items" });
    await unfold.waitFor();
    // Found without scrolling the list: the region begins in the first screen, above the meetings.
    await page.waitForFunction(() => {
      const items = document.querySelector(".open-action-items")?.getBoundingClientRect();
      const list = document.querySelector(".meetings-card")?.getBoundingClientRect();
      return items && list && items.top < window.innerHeight && items.bottom <= list.top;
    });
    await screenshots(page, "meetings-open-items-folded", { of: region });
    await unfold.click();
    await page.waitForFunction(() => document.querySelectorAll(".open-action-items .item-text").length === 8);
    await region.getByRole("button", { name: "Show fewer" }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    app.sql("DELETE FROM meetings WHERE id LIKE 'many-%'");
  }
});

test("due dates written in words or as the reader writes dates are days, and the past ones overdue first", async () => {
  const meeting = await saveMeeting(app, "Due dates", segments(LINES));
  // Written ten days ago: "Friday" and "yesterday" count from that day.
  const written = new Date();
  written.setHours(12, 0, 0, 0);
  written.setDate(written.getDate() - 10);
  const ymd = (d) => [d.getFullYear(), d.getMonth() + 1, d.getDate()];
  const friday = new Date(written);
  friday.setDate(friday.getDate() + ((5 - friday.getDay() + 7) % 7));
  const dayBefore = new Date(written);
  dayBefore.setDate(dayBefore.getDate() - 1);
  const cases = [
    // text as written, the day it names for a reader in the United States and in Britain as
    // [year, month, day] (null: kept as text), overdue
    ["Friday", ymd(friday), ymd(friday), true],
    ["yesterday", ymd(dayBefore), ymd(dayBefore), true],
    ["03/04/2020", [2020, 3, 4], [2020, 4, 3], true],
    ["31/12/2020", [2020, 12, 31], [2020, 12, 31], true],
    ["31/12/2099", [2099, 12, 31], [2099, 12, 31], false],
    ["next sprint", null, null, false],
  ];
  for (const [text] of cases)
    await app.call("api_create_action_item", { meetingId: meeting, text: "Item due " + text, owner: null, dueDate: text });
  app.sql("UPDATE action_items SET created_at = '" + written.toISOString() + "' WHERE meeting_id = '" + meeting + "'");
  for (const [column, locale] of [[1, "en-US"], [2, "en-GB"]]) {
    const reader = await launchBrowser(app, { locale });
    const { page, errors } = await openPage(reader, app.origin + "/meetings.html#token=" + app.bridge.info.token);
    try {
      const region = page.getByRole("region", { name: /^Open action items/ });
      const unfold = region.getByRole("button", { name: /^Show all \d+ items$/ });
      await unfold.waitFor();
      await unfold.click();
      const group = region.getByRole("list", { name: "Open items of Due dates" });
      await group.getByText("Item due next sprint").waitFor();
      const words = await page.evaluate((days) => days.map((d) => d && new Intl.DateTimeFormat(undefined, { dateStyle: "medium" })
        .format(new Date(d[0], d[1] - 1, d[2]))), cases.map((c) => c[column]));
      for (const [i, [text, , , overdue]] of cases.entries()) {
        const item = group.getByRole("listitem").filter({ hasText: "Item due " + text });
        await eventually(async () => assert.equal(await item.locator(".item-meta .badge").count(), overdue ? 1 : 0, locale + " " + text));
        await eventually(async () => assert.equal((await item.locator(".item-meta").textContent()).replace(/Overdue$/, ""),
                                                  "due " + (words[i] ?? text), locale + " " + text));
      }
      // The overdue ones stand first in the group.
      await eventually(async () => assert.deepEqual((await group.locator(".item-text").allTextContents()).slice(0, 4).sort(),
                                                    ["Item due 03/04/2020", "Item due 31/12/2020", "Item due Friday", "Item due yesterday"]));
      await screenshots(page, "meetings-open-items-due-words-" + locale, { of: region });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      await reader.close();
    }
  }
});
