// The meeting details page in a real browser against a real vantiro_log, its language model a
// loopback server in Ollama's wire format: transcript, recording, notes, summary, action items,
// follow-up e-mail and questions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { EMAIL, OllamaChatFake } from "./chat_fake.mjs";
import { RunningApp, launchBrowser, openPage, screenshotPath, recordingMetadata, eventually, fridayAsShown } from "./harness.mjs";
import { LINES, segments, saveMeeting } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
const chat = new OllamaChatFake();
let context;
let meetingId;
let audioPath;

const save = (title, transcripts, folderPath) => saveMeeting(app, title, transcripts, folderPath);

// A recording as the recorder leaves it: AAC in an MP4 file in the meeting's folder.
function recordInto(folder) {
  mkdirSync(folder, { recursive: true });
  const path = join(folder, "audio.mp4");
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac",
                                   "-b:a", "64k", path], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return path;
}

before(async () => {
  await chat.start();
  await app.start();
  await app.initializeDatabase();
  // The model the settings would have chosen: a local Ollama server, here the fake.
  app.sql("UPDATE settings SET provider = 'ollama', model = 'llama3.2', ollamaEndpoint = '" + chat.url + "' WHERE id = '1'");
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Budget review");
  audioPath = recordInto(folder);
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Budget review"));
  meetingId = await save("Budget review", segments(LINES), folder);
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
  await chat.stop();
});

const detailsUrl = (id) => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
const transcript = (page) => page.getByRole("list", { name: "Transcript" });
const summaryState = (page) => page.getByRole("status", { name: "Summary state" });
const allowed422 = (errors) => errors.filter((e) => !/status of 422/.test(e));
const openTab = (page, name) => page.getByRole("tablist", { name: "Meeting tools" }).getByRole("tab", { name }).click();

test("shows the transcript with times and speakers and plays the recording from a line", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await page.getByRole("heading", { name: "Budget review" }).waitFor();
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "3 lines." }).waitFor();
    const rows = transcript(page).getByRole("listitem");
    await eventually(async () => assert.equal(await rows.count(), 3));
    await eventually(async () =>
      assert.deepEqual(await rows.nth(1).locator("span").allTextContents(), ["Bob", "Anna sends the report on Friday."]));
    await eventually(async () => assert.equal(await rows.nth(1).getByRole("button").textContent(), "0:03"));

    const audio = page.getByLabel("Meeting recording");
    await page.waitForFunction(() => document.querySelector("audio")?.duration > 10);
    assert.equal(await audio.evaluate((a) => a.src.includes("token")), false);
    await page.evaluate(() => {
      const a = document.querySelector("audio");
      a.addEventListener("playing", () => { a.dataset.played = "yes"; }, { once: true });
    });
    await rows.nth(2).getByRole("button", { name: "Play from 0:06" }).click();
    await page.waitForFunction(() => document.querySelector("audio").dataset.played === "yes");
    const at = await audio.evaluate((a) => a.currentTime);
    assert.ok(at >= 6 && at < 11, "plays from " + at);
    await audio.evaluate((a) => a.pause());
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("the recording is served only to a signed request for a file the program may read", async () => {
  const sign = (path) => createHmac("sha256", app.bridge.info.token).update(path).digest("hex");
  const get = (path, sig, headers = {}) =>
    fetch(app.origin + "/media?path=" + encodeURIComponent(path) + "&sig=" + sig, { headers });
  const part = await get(audioPath, sign(audioPath), { Range: "bytes=0-7" });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get("content-type"), "audio/mp4");
  assert.equal(Buffer.from(await part.arrayBuffer()).subarray(4, 8).toString("latin1"), "ftyp");
  assert.equal((await get(audioPath, sign(audioPath + "x"))).status, 401);
  assert.equal((await get(audioPath, app.bridge.info.token)).status, 401);
  const outside = recordInto(join(app.root, "elsewhere"));
  assert.equal((await get(outside, sign(outside))).status, 403);

  // A meeting whose folder the program did not make says so instead of playing.
  const stray = await saveMeeting(app, "Stray", segments(LINES.slice(0, 1)), join(app.root, "elsewhere"), { made: false });
  const { page, errors } = await openPage(context, detailsUrl(stray));
  try {
    await page.getByText("No recording can be played from").filter({ hasText: join(app.root, "elsewhere") }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a three-hour transcript keeps only the lines in view rendered and grows without redrawing", async () => {
  const long = [];
  for (let i = 0; i < 5400; i++) long.push([i % 2 ? "Bob" : "Anna", "Line " + (i + 1) + " of the long meeting."]);
  const id = await save("Long meeting", segments(long, 2));
  const { page, errors } = await openPage(context, "about:blank");
  try {
    // The pages after the first wait until the first one is on screen and marked.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    await page.route("**/invoke/api_get_meeting_transcripts", async (route) => {
      if (JSON.parse(route.request().postData()).offset > 0) await gate;
      await route.continue();
    });
    await page.goto(detailsUrl(id));
    const rows = transcript(page).getByRole("listitem");
    await rows.first().waitFor();
    await rows.first().evaluate((row) => { row.dataset.seen = "yes"; });
    release();
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "5400 lines." }).waitFor();
    await eventually(async () => assert.equal(await rows.first().getAttribute("data-seen"), "yes"));
    await eventually(async () => assert.equal(await rows.first().getAttribute("aria-setsize"), "5400"));
    await eventually(async () => assert.ok((await rows.count()) < 300, (await rows.count()) + " lines rendered"));

    // Scrolled to the end, the last lines are rendered and the first ones are gone.
    const last = rows.filter({ hasText: "Line 5400 of the long meeting." });
    await transcript(page).evaluate((list) => { list.scrollTop = list.scrollHeight; });
    await last.waitFor();
    await eventually(async () => assert.equal(await last.getAttribute("aria-posinset"), "5400"));
    await eventually(async () => assert.equal(await rows.filter({ hasText: "Line 1 of the long meeting." }).count(), 0));
    await eventually(async () => assert.ok((await rows.count()) < 300, (await rows.count()) + " lines rendered"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("notes are saved while they are typed and are there after a reload", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    const notes = page.getByRole("textbox", { name: "Meeting notes" });
    await notes.waitFor();
    await page.waitForFunction(() => !document.querySelector("#notes").disabled);
    await notes.pressSequentially("Ask Anna for the *final* numbers.");
    await page.getByRole("status", { name: "Notes saving" }).filter({ hasText: "All changes saved." }).waitFor();
    const stored = await app.call("api_get_meeting_notes", { meetingId });
    assert.equal(stored.body.notes_markdown, "Ask Anna for the *final* numbers.");
    await page.reload();
    // The field is there while the notes are read, empty and disabled: wait for them.
    const reloaded = page.getByRole("textbox", { name: "Meeting notes" });
    await reloaded.and(page.locator(":enabled")).waitFor();
    await eventually(async () => assert.equal(await reloaded.inputValue(), "Ask Anna for the *final* numbers."));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a summary shows its progress, can be cancelled, then is written and edited", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "3 lines." }).waitFor();
    const templates = page.getByRole("combobox", { name: "Summary template" });
    await templates.locator("option").first().waitFor({ state: "attached" });
    await templates.selectOption("standard_meeting");

    chat.holdSummaries = true;
    await page.getByRole("button", { name: "Write summary" }).click();
    await page.getByRole("progressbar", { name: "Summary progress" }).waitFor();
    await summaryState(page).filter({ hasText: /^Writing the summary… \d+:\d\d$/ }).waitFor();
    await chat.summaryHeld();
    await page.getByRole("button", { name: "Cancel summary" }).click();
    await summaryState(page).filter({ hasText: "Summary generation cancelled successfully" }).waitFor();
    await page.getByRole("progressbar").waitFor({ state: "detached" });
    await eventually(async () => assert.equal((await app.call("api_get_summary", { meetingId })).body.status, "cancelled"));
    // The cancel reaches the model server: the request is given up.
    await chat.heldGivenUp();

    chat.holdSummaries = false;
    await page.getByRole("button", { name: "Write summary" }).click();
    const summary = page.getByRole("article", { name: "Summary" });
    await summary.filter({ hasText: "The quarterly budget review is on track." }).waitFor();
    await eventually(async () => assert.equal(await summary.locator("strong").textContent(), "on track"));
    // A finished summary then finds the action items; the next test starts after that.
    await app.waitForLog(/Extracted \d+ action items for meeting/);
    // The meeting was stored under a title of its own: the summary's title line does not replace it.
    await page.getByRole("heading", { name: "Budget review", exact: true }).waitFor();
    await eventually(async () => assert.equal((await app.call("api_get_last_template_id")).body, "standard_meeting"));
    const asked = chat.chats("").filter((r) => !/^You (extract|draft|are a meeting)/.test(r.body.messages[0].content)).at(-1);
    assert.match(asked.body.messages.at(-1).content, /Anna: The quarterly budget review is on track\.\nBob: Anna sends/);

    await page.getByRole("button", { name: "Edit summary" }).click();
    await page.getByRole("textbox", { name: "Summary text" }).fill("## Summary\n\nOn track, *with* a reserve.");
    await page.getByRole("button", { name: "Save summary" }).click();
    await summary.filter({ hasText: "On track, with a reserve." }).waitFor();
    await eventually(async () => assert.equal(await summary.locator("em").textContent(), "with"));
    const stored = await app.call("api_get_summary", { meetingId });
    assert.deepEqual(stored.body.data, { markdown: "## Summary\n\nOn track, *with* a reserve." });

    // A new summary asks before it replaces the edited one, also after a reload; Cancel keeps it.
    const replace = page.getByRole("dialog", { name: "Replace your edited summary?" });
    for (const again of [false, true]) {
      if (again) await page.reload();
      await summary.filter({ hasText: "On track, with a reserve." }).waitFor();
      await page.getByRole("button", { name: "Write a new summary" }).click();
      await replace.waitFor();
      if (!again) await shot(page, "summary-replace-edited");
      await replace.getByRole("button", { name: "Cancel" }).click();
      await replace.waitFor({ state: "detached" });
      await summary.filter({ hasText: "On track, with a reserve." }).waitFor();
    }
    await page.getByRole("button", { name: "Write a new summary" }).click();
    await replace.getByRole("button", { name: "Replace summary" }).click();
    await summary.filter({ hasText: "The quarterly budget review is on track." }).waitFor();
    await app.waitForLog(/Extracted \d+ action items for meeting[\s\S]*Extracted \d+ action items for meeting/);
    // Written anew, it is no longer the edited one: the next asks nothing.
    await eventually(async () => assert.equal((await app.call("api_get_summary", { meetingId })).body.dataIsEdited, undefined));

    await page.evaluate(() => scrollTo(0, 0));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("meeting-details-" + scheme + ".png");
      if (file) await page.screenshot({ path: file, fullPage: true });
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// One state of the page in both themes at 1280 and 900 wide, the whole page.
async function shot(page, state) {
  await screenshots(page, "meeting-details-" + state);
}

test("a summary renames only a title the program made, and a meeting without lines has nothing to summarise", async () => {
  // [title stored, title the person gave it later or null, title after the summary]
  const cases = [
    ["Meeting, Dec 19 at 10:33", null, "Budget Review"],
    ["Slow service test", null, "Slow service test"],
    ["Meeting, Dec 19 at 11:05", "Weekly update", "Weekly update"],
  ];
  for (const [stored, renamed, expected] of cases) {
    const id = await save(stored, segments(LINES));
    if (renamed !== null) assert.equal((await app.call("api_save_meeting_title", { meetingId: id, title: renamed })).status, 200);
    const { page, errors } = await openPage(context, detailsUrl(id));
    try {
      await page.getByRole("button", { name: "Write summary" }).click();
      await page.getByRole("article", { name: "Summary" }).filter({ hasText: "The quarterly budget review is on track." }).waitFor();
      await eventually(async () => assert.equal((await app.call("api_get_meeting", { meetingId: id })).body.title, expected, stored));
      await page.getByRole("heading", { name: expected, exact: true }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }

  const empty = await save("Meeting, Dec 19 at 12:00", []);
  const { page, errors } = await openPage(context, detailsUrl(empty));
  try {
    const nothing = page.getByRole("button", { name: "Nothing to summarise: no transcript" });
    await nothing.waitFor();
    assert.equal(await nothing.isDisabled(), true);
    await page.getByRole("status", { name: "Transcript state" })
      .filter({ hasText: "This meeting has no transcript, and no recording to make one from." }).waitFor();
    assert.doesNotMatch(await page.getByRole("status", { name: "Transcript state" }).textContent(), /Transcribe again/);
    await page.getByRole("heading", { name: "Transcript No transcript" }).waitFor();
    await shot(page, "nothing-to-summarise");
    // Asked all the same, the back end refuses: nothing is made up, the meeting keeps its title.
    const refused = await app.call("api_process_transcript", { text: " \n", model: "ollama", modelName: "llama3.2", meetingId: empty });
    assert.equal(refused.status, 422);
    assert.match(JSON.stringify(refused.body), /There is nothing to summarise: the meeting has no transcript\./);
    assert.equal((await app.call("api_get_summary", { meetingId: empty })).body.status, "idle");
    assert.deepEqual(allowed422(errors), []);
  } finally {
    await page.close();
  }
});

test("action items are found, ticked off and edited", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await page.getByRole("status", { name: "Action item count" }).filter({ hasText: /open\.$|No action items\./ }).waitFor();
    await page.getByRole("button", { name: "Find action items" }).click();
    const items = page.getByRole("list", { name: "Action items" });
    const box = items.getByRole("checkbox", { name: "Send the budget report" });
    await box.waitFor();
    await eventually(async () => assert.equal(await items.getByRole("listitem").count(), 1));
    const friday = await fridayAsShown(page);
    await eventually(async () => assert.equal(await items.locator(".facts").textContent(), "Anna · due " + friday));

    // The list shows the change at once; the store has it when the update is answered.
    await Promise.all([page.waitForResponse((r) => r.url().endsWith("/invoke/api_update_action_item")), box.check()]);
    await page.getByRole("status", { name: "Action item count" }).filter({ hasText: "0 of 1 open." }).waitFor();
    let stored = (await app.call("api_get_action_items", { meetingId })).body;
    assert.equal(stored[0].status, "done");

    await page.getByRole("button", { name: "Edit action item: Send the budget report" }).click();
    const form = page.getByRole("form", { name: "Edit action item: Send the budget report" });
    await form.getByRole("textbox", { name: "What is to be done" }).fill("Send the final budget report");
    await form.getByRole("textbox", { name: "Owner" }).fill("Bob");
    await form.getByRole("textbox", { name: "Due" }).fill("");
    await form.getByRole("button", { name: "Save action item" }).click();
    await items.getByRole("checkbox", { name: "Send the final budget report" }).waitFor();
    await eventually(async () => assert.equal(await items.locator(".facts").textContent(), "Bob"));
    stored = (await app.call("api_get_action_items", { meetingId })).body;
    assert.deepEqual([stored[0].text, stored[0].owner, stored[0].dueDate, stored[0].status],
                     ["Send the final budget report", "Bob", null, "done"]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a follow-up e-mail is drafted and questions are answered by the model", async () => {
  // The summary language chosen in the settings reaches the model.
  assert.equal((await app.call("api_save_summary_language", { language: "de" })).status, 200);
  const { page, errors } = await openPage(context, detailsUrl(meetingId));
  try {
    await openTab(page, "Follow-up e-mail");
    await page.getByRole("button", { name: "Draft follow-up e-mail" }).click();
    await page.getByRole("textbox", { name: "Subject" }).waitFor();
    await eventually(async () => assert.equal(await page.getByRole("textbox", { name: "Subject" }).inputValue(), EMAIL.subject));
    await eventually(async () => assert.equal(await page.getByRole("textbox", { name: "E-mail text" }).inputValue(), EMAIL.body));
    assert.match(chat.chats("You draft follow-up emails").at(-1).body.messages.find((m) => m.role === "system").content,
                 /Write the email in German\./);

    await openTab(page, "Questions");
    const question = page.getByRole("textbox", { name: "Your question" });
    await question.fill("Is the budget on track?");
    await page.keyboard.press("Enter");
    const conversation = page.getByRole("list", { name: "Questions and answers" });
    const answers = conversation.getByRole("article", { name: "Answer" });
    await answers.first().waitFor();
    await eventually(async () => assert.equal(await answers.first().locator("strong").textContent(), "on track"));
    await question.fill("Who sends the report?");
    await page.getByRole("button", { name: "Ask" }).click();
    await answers.nth(1).waitFor();
    await eventually(async () => assert.equal(await conversation.getByRole("listitem").count(), 4));
    const last = chat.chats("You are a meeting assistant").at(-1).body.messages.at(-1).content;
    assert.match(last, /Previous conversation:\nUser: Is the budget on track\?\nAssistant: The budget is \*\*on track\*\*\./);
    assert.match(last, /Question: Who sends the report\?$/);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await app.call("api_save_summary_language", { language: "auto" });
  }
});

test("failures are shown in plain words: an unknown meeting, no chosen model", async () => {
  const { page, errors } = await openPage(context, detailsUrl("no-such-meeting"));
  try {
    await page.getByRole("heading", { name: "Meeting not found" }).waitFor();
    await page.getByRole("alert").filter({ hasText: "This meeting was not found. It may have been deleted." }).waitFor();
  } finally {
    await page.close();
  }
  app.sql("DELETE FROM settings");
  const details = await openPage(context, detailsUrl(meetingId));
  try {
    await openTab(details.page, "Questions");
    await details.page.getByRole("textbox", { name: "Your question" }).fill("Anything?");
    await details.page.getByRole("button", { name: "Ask" }).click();
    await details.page.getByRole("alert")
      .filter({ hasText: "No answer: No language model is chosen yet. Choose one on the Settings page." }).waitFor();
    await eventually(async () =>
      assert.equal(await details.page.getByRole("textbox", { name: "Your question" }).inputValue(), "Anything?"));
    assert.deepEqual(allowed422(errors), []);
    assert.deepEqual(details.errors, []);
  } finally {
    await details.page.close();
  }
});

test("at 200 % zoom the page reflows and every control is named", async () => {
  const { page, errors } = await openPage(context, detailsUrl(meetingId), { viewport: { width: 640, height: 400 } });
  try {
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "3 lines." }).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, "page is " + overflow + " px wider than the window");
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll("a, button, input, select, textarea, audio, [tabindex]")]
        .filter((e) => !(e.getAttribute("aria-label") || e.labels?.length || e.textContent.trim()))
        .map((e) => e.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    const file = screenshotPath("meeting-details-zoom-200.png");
    if (file) await page.screenshot({ path: file, fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("with the built-in model not downloaded, the summary says so and leads to the Summaries settings", async () => {
  const model = (await app.call("builtin_ai_get_recommended_model")).body;
  const info = (await app.call("builtin_ai_get_model_info", { modelName: model })).body;
  const size = info.size_mb >= 1024 ? (info.size_mb / 1024).toFixed(1) + "\u00a0GB" : Math.round(info.size_mb) + "\u00a0MB";
  const save = (provider, name, ollamaEndpoint = null) =>
    app.call("api_save_model_config", { provider, model: name, whisperModel: "large-v3", apiKey: null, ollamaEndpoint });
  assert.equal((await save("builtin-ai", model)).status, 200);
  const fresh = await saveMeeting(app, "Design sync", segments(LINES));
  const { page, errors } = await openPage(context, detailsUrl(fresh));
  try {
    const note = page.getByRole("note", { name: "Summaries not set up" });
    await note.filter({ hasText: "The built-in model is not downloaded yet (" + size + "). Download it, or choose another provider." }).waitFor();
    await screenshots(page, "meeting-summary-not-set-up", { of: page.locator(".summary-card") });
    await note.getByRole("link", { name: "Open the Summaries settings" }).click();
    await page.waitForURL(/settings\.html#summaries/);
    await page.getByRole("navigation", { name: "Settings sections" })
      .getByRole("link", { name: "Summaries", exact: true, includeHidden: true }).and(page.locator("[aria-current='location']"))
      .waitFor({ state: "attached" });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    assert.equal((await save("ollama", "llama3.2", chat.url)).status, 200);
  }
});
