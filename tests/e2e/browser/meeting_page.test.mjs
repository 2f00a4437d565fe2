// The meeting page walked as a person uses it, in Debian's chromium against the real program, with
// an Ollama-style model server and an OpenAI-style transcription service on loopback: the result
// first (title, summary, action items, notes) with the transcript in a pane of its own, renaming in
// place, copying the summary, the tools in tabs, why speaker separation is off, transcribing again
// from the configured engine after asking, a three-hour transcript by keyboard, and a meeting that
// does not exist. Every state is saved as a screenshot in both themes at 1280×800 and 900×700; any
// console error or policy violation fails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OllamaChatFake } from "./chat_fake.mjs";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, screenshotPath, watchPolicyViolations, waitForFocus, recordingMetadata, eventually } from "./harness.mjs";
import { LINES, segments, saveMeeting } from "./meeting_fixtures.mjs";

const HEARD = "ask not what your country can do for you";
const SIZES = [{ width: 1280, height: 800 }, { width: 900, height: 700 }];
const app = new RunningApp();
const chat = new OllamaChatFake();
const cloud = new CloudTranscriptionFake(HEARD);
let context;
let meetingId;
let longId;

const save = (title, transcripts, folderPath) => saveMeeting(app, title, transcripts, folderPath);

before(async () => {
  await Promise.all([chat.start(), cloud.start()]);
  await app.start();
  await app.initializeDatabase();
  app.sql("UPDATE settings SET provider = 'ollama', model = 'llama3.2', ollamaEndpoint = '" + chat.url + "' WHERE id = '1'");
  // Recordings are transcribed by the custom endpoint, here the loopback service.
  const endpoint = JSON.stringify({ endpoint: cloud.endpoint, api_key: "sk-browser-test", model: "whisper-1", protocol: "openai", extra_headers: null });
  app.sql("UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', customTranscriptConfig = '" +
          endpoint.replaceAll("'", "''") + "' WHERE id = '1'");
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Quarterly planning");
  mkdirSync(folder, { recursive: true });
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k",
                                   join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Quarterly planning", { duration_seconds: 11, source: "recording" }));
  meetingId = await save("Quarterly planning", segments(LINES), folder);
  const long = [];
  for (let i = 0; i < 2500; i++) long.push([["Anna", "Bob", "Cleo"][i % 3], "Point " + (i + 1) + " of the long planning meeting, said in full."]);
  longId = await save("Three-hour planning", segments(long, 4.3));
  context = await launchBrowser(app);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.origin });
  // Every policy violation is kept where the test can read it.
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await Promise.all([chat.stop(), cloud.stop()]);
});

const urlOf = (id) => app.origin + "/meeting-details.html?id=" + encodeURIComponent(id) + "#token=" + app.bridge.info.token;
const transcriptState = (page) => page.getByRole("status", { name: "Transcript state" });
const tools = (page) => page.getByRole("tablist", { name: "Meeting tools" });
const openTab = async (page, name) => {
  await tools(page).getByRole("tab", { name }).click();
  return page.getByRole("tabpanel", { name });
};

async function clean(page, errors, allowed = []) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
  assert.deepEqual(errors.filter((e) => !allowed.some((a) => a.test(e))), []);
}

// The state on screen in both themes and both window sizes; the page never scrolls sideways.
// `subject`: what the state is about, scrolled into view for each size.
async function shoot(page, name, subject = null) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      if (subject) await subject.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, name + " at " + size.width + " is " + overflow + " px too wide");
      const file = screenshotPath("meeting-page-" + name + "-" + size.width + "x" + size.height + "-" + scheme + ".png");
      if (file) await page.screenshot({ path: file });
    }
  }
  await page.setViewportSize(SIZES[0]);
  await page.emulateMedia({ colorScheme: "light" });
}

// WCAG contrast of the text of every visible element that holds text of its own, against the
// first opaque background behind it; the worst ones.
function poorContrast() {
  const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (e) => {
    for (let n = e; n; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length === 3 || c[3] > 0.9) return c.slice(0, 3);
    }
    return rgb(getComputedStyle(document.body).backgroundColor).slice(0, 3);
  };
  const poor = [];
  for (const e of document.querySelectorAll("main *, header *")) {
    const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
    const style = getComputedStyle(e);
    if (!own || e.getClientRects().length === 0 || style.visibility === "hidden" || e.closest("[hidden], .visually-hidden")) continue;
    if (e.closest(":disabled")) continue;
    const [a, b] = [lum(rgb(style.color)), lum(background(e))];
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 4.5) poor.push(e.tagName + " " + e.textContent.trim().slice(0, 30) + " " + ratio.toFixed(2));
  }
  return poor;
}

// The controls that take the focus, each with its accessible name (or "" when it has none).
function unnamed() {
  return [...document.querySelectorAll("a[href], button, input, select, textarea, audio, [tabindex]")]
    .filter((e) => e.getClientRects().length > 0)
    .filter((e) => !(e.getAttribute("aria-label") || e.getAttribute("aria-labelledby") || e.labels?.length || e.textContent.trim()))
    .map((e) => e.outerHTML.slice(0, 80));
}

test("a meeting that does not exist ends every wait and says it was not found", async () => {
  const { page, errors } = await openPage(context, urlOf("no-such-meeting"), { viewport: SIZES[0] });
  try {
    await page.getByRole("heading", { level: 1, name: "Meeting not found" }).waitFor();
    await page.getByRole("alert").filter({ hasText: "This meeting was not found. It may have been deleted." }).waitFor();
    // Nothing is left waiting: no progress bar and no text that says it is still at work.
    await page.waitForFunction(() => !document.body.textContent.includes("\u2026"));
    await eventually(async () => assert.equal(await page.getByRole("progressbar").count(), 0));
    await eventually(async () =>
      assert.equal(await page.getByRole("link", { name: "Choose a meeting from the list." }).getAttribute("href"), "/meetings.html"));
    await shoot(page, "not-found");
    await clean(page, errors, [/status of 422/]);
  } finally {
    await page.close();
  }
});

test("the transcript comes first and widest, the result beside it at 1280 and below it at 900, tools out of the way", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    await page.getByRole("heading", { level: 1, name: "Quarterly planning" }).waitFor();
    await transcriptState(page).filter({ hasText: "3 lines." }).waitFor();
    await page.getByRole("status", { name: "Summary state" }).filter({ hasText: "No summary yet." }).waitFor();
    await page.getByRole("status", { name: "Action item count" }).filter({ hasText: "No action items." }).waitFor();
    await eventually(async () =>
      assert.deepEqual(await page.locator("h1, h2").allTextContents(), ["Quarterly planning", "Transcript", "Summary", "Action items", "Notes"]));
    await eventually(async () =>
      assert.equal(await page.locator(".bar h1").count(), 0, "the page bar is no second first-level heading"));

    const box = async (name) => page.getByRole("region", { name, exact: true }).boundingBox();
    const [summary, notes, pane] = [await box("Summary"), await box("Notes"), await box("Transcript")];
    assert.ok(summary.x >= pane.x + pane.width, "the summary stands beside the transcript");
    assert.ok(pane.y < summary.y + summary.height, "the transcript starts beside the summary");
    assert.ok(pane.width > 1.5 * summary.width, "the transcript is the wider: " + JSON.stringify({ pane, summary }));
    assert.ok(pane.y + pane.height <= SIZES[0].height, "the whole transcript pane is in view: " + JSON.stringify(pane));
    // Three lines: the pane is as tall as they are, with no empty box below them.
    const list = page.getByRole("list", { name: "Transcript" });
    const [listBox, lastLine] = [await list.boundingBox(), await list.getByRole("listitem").last().boundingBox()];
    assert.ok(listBox.y + listBox.height - (lastLine.y + lastLine.height) < 24,
              "the list ends below its last line: " + JSON.stringify({ listBox, lastLine }));
    assert.ok(pane.height < SIZES[0].height - 160, "a short transcript's pane fits its lines: " + JSON.stringify(pane));
    // Adding an item is one plain button until asked for; nothing disabled stands out.
    const items = page.getByRole("region", { name: "Action items" });
    await eventually(async () => assert.equal(await items.getByRole("textbox").count(), 0));
    await eventually(async () => assert.equal(await page.locator("button.primary:disabled").count(), 0));
    await items.getByRole("button", { name: "Add an action item" }).click();
    await waitForFocus(items.getByRole("textbox", { name: "New action item" }), "the new item's field");
    await page.keyboard.press("Escape");
    await items.getByRole("button", { name: "Add an action item" }).waitFor();
    await eventually(async () => assert.deepEqual(await page.evaluate(unnamed), []));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await eventually(async () => assert.deepEqual(await page.evaluate(poorContrast), [], "contrast in the " + scheme + " theme"));
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(SIZES[1]);
    const [narrowSummary, narrowPane] = [await box("Summary"), await box("Transcript")];
    assert.ok(narrowSummary.y >= narrowPane.y + narrowPane.height, "at 900 the summary follows the transcript");
    assert.ok(narrowPane.width >= SIZES[1].width - 60, "at 900 the transcript takes the page's width: " + JSON.stringify(narrowPane));
    assert.ok(narrowPane.y + narrowPane.height <= SIZES[1].height, "at 900 the short pane is in view: " + JSON.stringify(narrowPane));
    await page.setViewportSize(SIZES[0]);
    await shoot(page, "no-summary");
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

const renameFocused = (page) => waitForFocus(page.getByRole("button", { name: "Rename meeting" }), "the rename button");

test("long speaker names widen their column up to a bound and wrap only between words; an item is added with its owner and date", async () => {
  const id = await save("Names", segments([["Maximiliane Oberhuber-Lindqvist", "We start with the budget."], ["Bo", "Agreed."]]));
  const { page, errors } = await openPage(context, urlOf(id), { viewport: SIZES[1] });
  try {
    await transcriptState(page).filter({ hasText: "2 lines." }).waitFor();
    const speaker = page.getByRole("list", { name: "Transcript" }).locator(".speaker").first();
    // Every word of the name fits the column whole: none is broken in the middle.
    await eventually(async () => {
      const fits = await speaker.evaluate((e) => {
        const probe = document.createElement("span");
        probe.style.font = getComputedStyle(e).font;
        probe.style.whiteSpace = "nowrap";
        document.body.append(probe);
        const widths = e.textContent.split(/\s+/).map((w) => { probe.textContent = w; return probe.getBoundingClientRect().width; });
        probe.remove();
        return { column: e.getBoundingClientRect().width, widest: Math.max(...widths) };
      });
      assert.ok(fits.column >= fits.widest - 0.5, JSON.stringify(fits));
      assert.ok(fits.column <= 11 * 16 + 1, "bounded: " + JSON.stringify(fits));
    });
    await shoot(page, "long-speaker-names");

    // "+ Add" takes an owner and a due date with what is to be done.
    const items = page.getByRole("region", { name: "Action items" });
    await items.getByRole("button", { name: "Add an action item" }).click();
    await items.getByRole("textbox", { name: "New action item" }).fill("Send the minutes");
    await items.getByRole("textbox", { name: "Owner" }).fill("Cleo");
    await items.getByLabel("Due").fill("2031-05-02");
    await shoot(page, "action-item-add", items);
    await items.getByRole("button", { name: "Add action item" }).click();
    await eventually(async () => {
      const added = (await app.call("api_get_action_items", { meetingId: id })).body.find((i) => i.text === "Send the minutes");
      assert.deepEqual([added?.owner, added?.dueDate], ["Cleo", "2031-05-02"]);
    });
    await items.getByText("Cleo").waitFor();
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("the title is renamed in place: Enter keeps the new one, Escape the old one", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    await page.getByRole("heading", { level: 1, name: "Quarterly planning" }).waitFor();
    await page.getByRole("button", { name: "Rename meeting" }).click();
    const field = page.getByRole("textbox", { name: "Meeting title" });
    await waitForFocus(field, "the title field");
    await eventually(async () =>
      assert.equal(await field.evaluate((f) => f.selectionEnd - f.selectionStart), "Quarterly planning".length));
    await field.fill("Quarterly planning, second round");
    await shoot(page, "renaming", field);
    await field.press("Escape");
    // The focus goes back to the rename button once the heading is drawn again (while editing, a
    // hidden heading keeps the old title, so the heading alone does not tell).
    await renameFocused(page);
    await page.getByRole("heading", { level: 1, name: "Quarterly planning" }).waitFor();
    await eventually(async () =>
      assert.equal((await app.call("api_get_meeting_metadata", { meetingId })).body.title, "Quarterly planning"));

    await page.keyboard.press("Enter");
    await field.fill("  Quarterly planning 2027  ");
    await field.press("Enter");
    await page.getByRole("heading", { level: 1, name: "Quarterly planning 2027" }).waitFor();
    await eventually(async () =>
      assert.equal((await app.call("api_get_meeting_metadata", { meetingId })).body.title, "Quarterly planning 2027"));
    await eventually(async () => assert.equal(await page.title(), "Quarterly planning 2027 - vantiro log"));
    await renameFocused(page);

    // A blank title is not saved, and the page says so; a title is at most 200 characters.
    await page.getByRole("button", { name: "Rename meeting" }).click();
    await field.fill("   ");
    await field.press("Enter");
    await page.getByRole("alert").filter({ hasText: "A meeting needs a title; the old one is kept." }).waitFor();
    await field.fill("x".repeat(510));
    await eventually(async () => assert.equal((await field.inputValue()).length, 200));
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await eventually(async () =>
      assert.equal((await app.call("api_get_meeting_metadata", { meetingId })).body.title, "Quarterly planning 2027"));
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("the summary is followed while written, sits first, its headings below the card's, and is copied as Markdown", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    await transcriptState(page).filter({ hasText: "3 lines." }).waitFor();
    const templates = page.getByRole("combobox", { name: "Summary template" });
    await templates.locator("option").first().waitFor({ state: "attached" });
    await templates.selectOption("standard_meeting");
    chat.holdSummaries = true;
    await page.getByRole("button", { name: "Write summary" }).click();
    await page.getByRole("progressbar", { name: "Summary progress" }).waitFor();
    await chat.summaryHeld();
    await shoot(page, "summary-writing", page.getByRole("region", { name: "Summary", exact: true }));
    chat.releaseSummaries();

    const summary = page.getByRole("article", { name: "Summary" });
    await summary.filter({ hasText: "The quarterly budget review is on track." }).waitFor();
    await eventually(async () => {
      const levels = await summary.locator("h1, h2, h3, h4, h5, h6").evaluateAll((hs) => hs.map((h) => h.tagName));
      assert.ok(levels.length > 0 && levels.every((l) => Number(l[1]) >= 3), "summary headings: " + levels);
      // The model's own "## Summary" is not shown again under the card's heading.
      const headings = await summary.locator("h1, h2, h3, h4, h5, h6").allTextContents();
      assert.deepEqual(headings.map((h) => h.trim()), ["Decisions"]);
    });
    // The summary stands before the controls that write a new one.
    const [text, write] = [await summary.boundingBox(), await page.getByRole("button", { name: "Write a new summary" }).boundingBox()];
    assert.ok(text.y < write.y);

    const edit = page.getByRole("button", { name: "Edit summary" });
    const copy = page.getByRole("button", { name: "Copy summary" });
    await eventually(async () =>
      assert.equal(await copy.evaluate((c, e) => c.parentElement === e.parentElement, await edit.elementHandle()), true, "side by side"));
    await copy.click();
    await page.getByRole("status", { name: "Summary state" }).filter({ hasText: "Summary copied as Markdown." }).waitFor();
    const stored = (await app.call("api_get_summary", { meetingId })).body.data.markdown;
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), stored));
    assert.match(stored, /on track/);
    // Page height with the tools folded into tabs: no long stack.
    const tall = await page.evaluate(() => document.documentElement.scrollHeight);
    assert.ok(tall < 2000, "the page is " + tall + " px tall at 1280");
    await shoot(page, "summary");

    await edit.click();
    await page.getByRole("textbox", { name: "Summary text" }).waitFor();
    await shoot(page, "summary-editing", page.getByRole("region", { name: "Summary", exact: true }));
    await page.getByRole("button", { name: "Discard changes" }).click();
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("the tools are tabs that the arrow keys move between, each panel kept when another is shown", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    await transcriptState(page).filter({ hasText: "3 lines." }).waitFor();
    const tabs = tools(page).getByRole("tab");
    await eventually(async () =>
      assert.deepEqual(await tabs.allTextContents(), ["Speakers", "Follow-up e-mail", "Questions", "Save as text", "Transcribe again"]));
    await tabs.first().focus();
    const selected = () => tools(page).getByRole("tab", { selected: true }).textContent();
    const focused = () => page.evaluate(() => document.activeElement.textContent);
    await page.keyboard.press("ArrowRight");
    await eventually(async () => assert.equal(await selected(), "Follow-up e-mail"));
    await eventually(async () => assert.equal(await focused(), "Follow-up e-mail"));
    await page.keyboard.press("End");
    await eventually(async () => assert.equal(await selected(), "Transcribe again"));
    await page.keyboard.press("ArrowRight");
    await eventually(async () => assert.equal(await selected(), "Speakers"));
    await page.keyboard.press("ArrowLeft");
    await eventually(async () => assert.equal(await selected(), "Transcribe again"));
    await page.keyboard.press("Home");
    await eventually(async () => assert.equal(await selected(), "Speakers"));
    // The tab list is one stop: Tab goes on into the panel, not to the next tab.
    await page.keyboard.press("Tab");
    await eventually(async () => assert.notEqual(await page.evaluate(() => document.activeElement.getAttribute("role")), "tab"));

    const speakers = page.getByRole("tabpanel", { name: "Speakers" });
    await speakers.getByRole("listitem", { name: "Speaker Anna" }).getByText("2 lines").waitFor();
    await shoot(page, "tab-speakers", speakers);

    const email = await openTab(page, "Follow-up e-mail");
    await email.getByRole("button", { name: "Draft follow-up e-mail" }).click();
    await email.getByRole("textbox", { name: "Subject" }).waitFor();
    await shoot(page, "tab-email", email);

    const questions = await openTab(page, "Questions");
    await questions.getByRole("textbox", { name: "Your question" }).fill("Is the budget on track?");
    await page.keyboard.press("Enter");
    await questions.getByRole("article", { name: "Answer" }).waitFor();
    await shoot(page, "tab-questions", questions);

    // Back on the e-mail tab the draft is still there.
    await openTab(page, "Follow-up e-mail");
    await eventually(async () =>
      assert.equal(await email.getByRole("textbox", { name: "Subject" }).inputValue(), "Budget review follow-up"));
    await eventually(async () => assert.deepEqual(await page.evaluate(unnamed), []));
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

// The transcript of the meeting on `page` saved from its tab. A browser has no desktop dialog:
// the file goes where the browser keeps its downloads.
async function saveAsText(page) {
  await transcriptState(page).filter({ hasText: "3 lines." }).waitFor();
  const panel = await openTab(page, "Save as text");
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    panel.getByRole("button", { name: "Save the transcript as a text file" }).click(),
  ]);
  return { panel, download };
}

test("Save as text hands the transcript over as a file, each line with its time and speaker", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    const { panel, download } = await saveAsText(page);
    // Named by the meeting's title as it stands (an earlier test may have renamed it).
    const title = (await page.getByRole("heading", { level: 1 }).textContent()).trim();
    assert.equal(download.suggestedFilename(), title + ".txt");
    const text = readFileSync(await download.path(), "utf8").split("\n");
    assert.equal(text[0], title);
    assert.equal(text.length, 3 + LINES.length);
    LINES.forEach(([speaker, words], i) => assert.match(text[2 + i], new RegExp("^\\[\\d+:\\d\\d\\] " + speaker + ": " + words + "$")));
    await panel.getByRole("status").filter({ hasText: "Saved as “" + title + ".txt” in your downloads." }).waitFor();
    await shoot(page, "tab-save-as-text", panel);
    // The desktop's dialog is asked first; headless it has none to show.
    await clean(page, errors, [/plugin%3Adialog%7Csave/]);
  } finally {
    await page.close();
  }
});

test("Save as text names the file without the title's bidirectional controls", async () => {
  // "\u202E" would show "exe.txt" reversed: a file that reads as another name than it has.
  const id = await save("\u202EBudget\u2066 review\u2069 \u200Fexe.txt", segments(LINES));
  const { page, errors } = await openPage(context, urlOf(id), { viewport: SIZES[1] });
  try {
    const { panel, download } = await saveAsText(page);
    assert.equal(download.suggestedFilename(), "Budget review exe.txt.txt");
    await panel.getByRole("status").filter({ hasText: "Saved as \u201cBudget review exe.txt.txt\u201d in your downloads." }).waitFor();
    await clean(page, errors, [/plugin%3Adialog%7Csave/]);
  } finally {
    await page.close();
  }
});

test("Tell speakers apart says why it is off and links to the setting that changes it", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    const panel = await openTab(page, "Speakers");
    const button = panel.getByRole("button", { name: "Tell speakers apart" });
    const why = panel.locator(".why-off");
    await why.filter({ hasText: "Telling speakers apart is switched off in the settings." }).waitFor();
    await eventually(async () => assert.equal(await button.isDisabled(), true));
    await eventually(async () =>
      assert.equal(await button.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby"))?.textContent),
                   await why.textContent()));
    await shoot(page, "speakers-off", panel);

    // Followed: the setting is switched on there, and back on the meeting the next reason shows.
    await panel.getByRole("link", { name: "Switch it on in the speaker settings" }).click();
    await page.waitForURL(/\/settings\.html#diarization-heading$/);
    const toggle = page.getByRole("checkbox", { name: "Tell speakers apart after each meeting" });
    // The switch shows the stored state once the speaker models are listed.
    await page.getByRole("list", { name: "Speaker model list" }).waitFor();
    await Promise.all([page.waitForResponse((r) => r.url().endsWith("/invoke/diarization_set_enabled") && r.ok()), toggle.check()]);
    await eventually(async () => assert.equal((await app.call("diarization_is_enabled")).body, true));
    await page.goBack();
    const again = await openTab(page, "Speakers");
    await again.locator(".why-off").filter({ hasText: "No speaker model is on this computer yet." }).waitFor();
    await eventually(async () =>
      assert.equal(await again.getByRole("link", { name: "Download one in the speaker settings" }).getAttribute("href"),
                   "/settings.html#diarization-heading"));
    await eventually(async () => assert.equal(await again.getByRole("button", { name: "Tell speakers apart" }).isDisabled(), true));

    await again.getByRole("button", { name: "Check speaker sources" }).click();
    await again.getByRole("status", { name: "Source check" }).filter({ hasText: "Every speaker label agrees with the recording." }).waitFor();
    await shoot(page, "speakers-no-model", again);
    // The settings page asks the model server for its list, which this one does not serve.
    await clean(page, errors, [/status of 422 .*get_ollama_models/]);
  } finally {
    await page.close();
    await app.call("diarization_set_enabled", { enabled: false });
  }
});

test("Transcribe again starts from the configured engine and asks before it replaces the transcript", async () => {
  const { page, errors } = await openPage(context, urlOf(meetingId), { viewport: SIZES[0] });
  try {
    await transcriptState(page).filter({ hasText: "3 lines." }).waitFor();
    const panel = await openTab(page, "Transcribe again");
    const engine = panel.getByRole("combobox", { name: "Engine" });
    await engine.locator("option", { hasText: "(as in the settings)" }).waitFor({ state: "attached" });
    await eventually(async () => assert.equal(await engine.inputValue(), "customEndpoint"));
    await shoot(page, "tab-transcribe-again", panel);

    const start = panel.getByRole("button", { name: "Transcribe again" });
    await start.click();
    const dialog = page.getByRole("dialog", { name: "Replace the transcript?" });
    await dialog.getByText("The 3 lines of this transcript will be replaced").waitFor();
    await eventually(async () =>
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel", "the harmless answer has the focus"));
    await shoot(page, "confirm-replace");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(cloud.requests.length, 0, "nothing was transcribed");

    await page.evaluate(() => { window.__samePage = true; });
    await start.click();
    await dialog.getByRole("button", { name: "Replace transcript" }).click();
    await page.getByRole("list", { name: "Transcript" }).getByText(HEARD).first().waitFor({ timeout: 60000 });
    await panel.getByRole("status", { name: "Retranscription state" }).filter({ hasText: /^Transcribed again: \d+ lines?\.$/ }).waitFor();
    await eventually(async () =>
      assert.equal(await page.evaluate(() => window.__samePage), true, "the transcript is read again in place"));
    assert.ok(cloud.requests.some((r) => r.url === "/v1/audio/transcriptions"));
    assert.doesNotMatch(app.sql("SELECT transcript FROM transcripts WHERE meeting_id = '" + meetingId + "'"), /budget review/);
    await shoot(page, "transcribed-again", panel);
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("a three-hour transcript is one stop of the Tab key, walked by the arrow keys, with a skip link past it", async () => {
  const { page, errors } = await openPage(context, urlOf(longId), { viewport: SIZES[0] });
  try {
    await transcriptState(page).filter({ hasText: "2500 lines." }).waitFor();
    const list = page.getByRole("list", { name: "Transcript" });
    // A long transcript's pane takes most of the window's height, right below the meeting's head,
    // and all of it is in view once the page is scrolled to it.
    const pane = page.getByRole("region", { name: "Transcript", exact: true });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await pane.evaluate((p) => scrollTo(0, p.getBoundingClientRect().top + scrollY - 16));
      await eventually(async () => {
        const box = await pane.boundingBox();
        assert.ok(box.y + box.height <= size.height && box.height >= 0.75 * size.height,
                  "the pane takes the window's height at " + size.width + ": " + JSON.stringify(box));
      });
      await page.evaluate(() => scrollTo(0, 0));
    }
    await page.setViewportSize(SIZES[0]);
    const rows = list.getByRole("listitem");
    const at = () => page.evaluate(() => {
      const e = document.activeElement;
      return e.getAttribute("aria-posinset") ?? e.getAttribute("role") ?? e.getAttribute("aria-label") ?? e.tagName;
    });
    const skip = page.getByRole("link", { name: "Skip past the transcript" });
    await skip.focus();
    await eventually(async () => assert.ok((await skip.boundingBox()).width > 0, "the skip link shows when it has the focus"));
    await shoot(page, "long-skip-link", skip);
    await page.keyboard.press("Tab");
    await eventually(async () => assert.equal(await at(), "list"));
    await page.keyboard.press("Tab");
    await eventually(async () => assert.notEqual(await at(), "list", "one Tab leaves the list"));
    await page.keyboard.press("Shift+Tab");
    await eventually(async () => assert.equal(await at(), "list"));

    await page.keyboard.press("ArrowDown");
    await eventually(async () => assert.equal(await at(), "1"));
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await eventually(async () => assert.equal(await at(), "3"));
    await page.keyboard.press("End");
    await page.waitForFunction(() => document.activeElement.getAttribute("aria-posinset") === "2500");
    await eventually(async () =>
      assert.match(await page.evaluate(() => document.activeElement.textContent), /Point 2500 of the long/));
    await page.keyboard.press("ArrowUp");
    await eventually(async () => assert.equal(await at(), "2499"));
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.activeElement.getAttribute("aria-posinset") === "1");
    await page.keyboard.press("PageDown");
    await eventually(async () => assert.ok(Number(await at()) > 5, "Page Down moves by a screen of lines"));
    // A focused line scrolled far out of the rendered part leaves the focus with the list.
    const focusedLine = await at();
    await list.evaluate((l) => { l.scrollTop = l.scrollHeight / 2; });
    await rows.filter({ has: page.locator('[aria-posinset="' + focusedLine + '"]') }).or(
      list.locator('[aria-posinset="' + focusedLine + '"]')).waitFor({ state: "detached" });
    await eventually(async () => assert.equal(await at(), "list"));
    await page.keyboard.press("ArrowDown");
    await eventually(async () => assert.ok(Number(await at()) > 1000, "the arrow keys go on from the lines in view"));
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.activeElement.getAttribute("aria-posinset") === "1");
    await page.keyboard.press("PageDown");
    await eventually(async () => assert.ok((await rows.count()) < 300, (await rows.count()) + " lines rendered"));
    await shoot(page, "long-line-focused", list);
    // From a line, Tab leaves the list too, and Shift+Tab does not stop at the list again.
    await page.keyboard.press("Tab");
    await eventually(async () => assert.ok(!["list", "2"].includes(await at()), "Tab leaves the list from a line"));

    await skip.focus();
    await page.keyboard.press("Enter");
    await eventually(async () => assert.equal(await at(), "Meeting result"));
    await clean(page, errors);
  } finally {
    await page.close();
  }
});
