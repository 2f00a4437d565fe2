// A rename that reached the database without its answer reaching the page (the program ended
// between the two): on the next start the pages show the stored title, not the one they had.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";

const app = new RunningApp();
let context;
let id;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  const saved = await app.call("api_save_transcript", {
    meetingTitle: "Weekly sync",
    transcripts: [{ id: "a", text: "We ship on Friday.", timestamp: "00:00:01", audio_start_time: 1, audio_end_time: 3 }],
    folderPath: null,
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  id = saved.body.meeting_id;
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const meetingsUrl = () => app.origin + "/meetings.html#token=" + app.bridge.info.token;
const detailsUrl = () => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
const titles = (page) => page.getByRole("list", { name: "Meetings" }).locator("li.meeting a.title").allTextContents();

test("after a restart the pages show the title the database holds", async () => {
  const before = await openPage(context, meetingsUrl());
  await before.page.getByRole("list", { name: "Meetings" }).locator("li.meeting").first().waitFor();
  await eventually(async () => assert.deepEqual(await titles(before.page), ["Weekly sync"]));
  const beforeDetails = await openPage(context, detailsUrl());
  await beforeDetails.page.getByRole("heading", { name: "Weekly sync" }).waitFor();
  assert.deepEqual([...before.errors, ...beforeDetails.errors], []);

  // The rename is committed while the pages hear nothing of it; the window closes with the
  // program, which starts again. The browser keeps its profile, caches included.
  app.sql("UPDATE meetings SET title = 'Weekly sync, renamed' WHERE id = '" + id + "'");
  await before.page.close();
  await beforeDetails.page.close();
  await app.restart();

  const { page, errors } = await openPage(context, meetingsUrl());
  await page.getByRole("list", { name: "Meetings" }).locator("li.meeting").first().waitFor();
  await eventually(async () => assert.deepEqual(await titles(page), ["Weekly sync, renamed"]));
  const details = await openPage(context, detailsUrl());
  await details.page.getByRole("heading", { name: "Weekly sync, renamed" }).waitFor();
  await eventually(async () =>
    assert.equal(await details.page.getByRole("heading", { name: "Weekly sync", exact: true }).count(), 0));
  assert.deepEqual([...errors, ...details.errors], []);
  await details.page.close();
  await page.close();
});
