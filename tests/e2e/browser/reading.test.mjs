// Reading the pages of a library of 250 meetings made through the program's own commands (with
// summaries, notes, speakers and action items, some of them overdue): nothing moves once drawn (a
// layout-shift score under 0.05 on the list, a meeting, the settings and the recorder), the meeting page's
// transcript is its widest surface and grows with the window, action items say when they are
// overdue in the reader's own dates and unfold in a box of their own, one start time, one rounding
// of lengths and one way of writing a time, and a shorter transcription view whose model catalogue
// has no primary buttons.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually, fridayAsShown } from "./harness.mjs";
import { saveMeeting } from "./meeting_fixtures.mjs";

const MEETINGS = 250;
const SIZES = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }, { width: 900, height: 700 }];
const WORDS = ("so the plan for the next quarter is that we keep the budget where it is and look again in march once " +
               "the numbers from the second region are in").split(" ");

const app = new RunningApp();
let context;
let longId;
const figures = [];

// `count` lines of varied length every `step` seconds, three speakers taking turns.
function lines(count, step, offset = 0) {
  return Array.from({ length: count }, (_, i) => {
    const start = offset + i * step;
    const words = WORDS.slice(0, 6 + ((i * 7) % (WORDS.length - 6)));
    return { id: "seg_" + i, text: words.join(" ") + ".", timestamp: "t" + i, audio_start_time: start,
             audio_end_time: start + step - 0.4, duration: step - 0.4, speaker: ["Anna", "Bob", "Cleo"][i % 3],
             word_timings: null };
  });
}

const isoDay = (days) => {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
};

before(async () => {
  await app.start();
  await app.initializeDatabase();
  const ids = [];
  for (let from = 0; from < MEETINGS - 1; from += 10) {
    const batch = Array.from({ length: Math.min(10, MEETINGS - 1 - from) }, (_, k) =>
      saveMeeting(app, "Weekly sync " + (from + k), lines(12, 5)));
    ids.push(...(await Promise.all(batch)));
  }
  // The meeting read below: past an hour, with a summary, notes and action items.
  longId = await saveMeeting(app, "Quarter review", lines(150, 30));
  ids.push(longId);
  const call = async (command, args) => {
    const answer = await app.call(command, args);
    assert.equal(answer.status, 200, command + ": " + JSON.stringify(answer.body));
    return answer.body;
  };
  const summary = (title) => ({ markdown: "# " + title + "\n\n## Summary\n\nThe team went through the plan and agreed on the budget.\n\n" +
                                          "## Decisions\n\n- Keep the budget\n- Look again in March\n- Ask the second region for numbers\n" });
  for (let i = 0; i < ids.length; i += 3) await call("api_save_meeting_summary", { meetingId: ids[i], summary: summary("Meeting " + i) });
  await call("api_save_meeting_summary", { meetingId: longId, summary: summary("Quarter review") });
  await call("api_save_meeting_notes", { meetingId: longId, notesMarkdown: "Bring the numbers of the second region." });
  for (let i = 0; i < 120; i++) {
    await call("api_create_action_item", { meetingId: ids[i % 40], text: "Follow-up " + i, owner: i % 2 ? "Ann" : null,
                                           dueDate: i % 4 === 0 ? isoDay(-7) : i % 4 === 1 ? isoDay(30) : null });
  }
  for (const [text, due] of [["Send the revised budget", isoDay(-7)], ["Book the room", isoDay(30)], ["Call the printer", "Friday"]])
    await call("api_create_action_item", { meetingId: longId, text, owner: "Bob", dueDate: due });
  // Its recording began 70 s before it was saved: the list and the page both say when it began.
  app.sql("UPDATE meetings SET recording_started_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', created_at, '-70 seconds') " +
          "WHERE id = '" + longId + "'");
  context = await launchBrowser(app);
});

after(async () => {
  for (const line of figures) console.log("# " + line);
  await context?.close();
  await app.stop();
});

const hash = () => "#token=" + app.bridge.info.token;
// The address of `path` with the token in its fragment, beside a view's name ("#summaries&token=…").
const withToken = (path) => app.origin + path + (path.includes("#") ? "&" : "#") + "token=" + app.bridge.info.token;

// Every layout shift of the page from its first paint on, none after a person's input.
const watchShifts = () => {
  window.__shifts = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.hadRecentInput) continue;
      const nodes = (e.sources ?? []).map((s) => s.node?.id || s.node?.className || s.node?.nodeName).join(", ");
      window.__shifts.push({ value: e.value, at: Math.round(e.startTime), nodes });
    }
  }).observe({ type: "layout-shift", buffered: true });
};

// The page's calls to the program, counted while they are under way.
function callsOf(page) {
  const open = { count: 0 };
  const done = (r) => { if (r.url().includes("/invoke/")) open.count--; };
  page.on("request", (r) => { if (r.url().includes("/invoke/")) open.count++; });
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  return open;
}

// Once the page shows its data (`ready`) and no call is under way, two frames later: the score.
async function shiftScore(path, size, scheme, ready) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  await page.setViewportSize(size);
  await page.addInitScript(watchShifts);
  const calls = callsOf(page);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(withToken(path));
    await ready(page);
    await eventually(async () => assert.equal(calls.count, 0, "calls under way"));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const shifts = await page.evaluate(() => window.__shifts);
    assert.deepEqual(errors, []);
    return { score: shifts.reduce((sum, s) => sum + s.value, 0), shifts };
  } finally {
    await page.close();
  }
}

const READY = {
  list: async (page) => {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: MEETINGS + " meetings." }).waitFor();
    await page.getByRole("region", { name: "Open action items" }).locator(".item-count").filter({ hasText: "123" }).waitFor();
  },
  meeting: async (page) => {
    await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: "150 lines." }).waitFor();
    await page.getByRole("status", { name: "Action item count" }).filter({ hasText: "3 of 3 open." }).waitFor();
    await page.getByRole("region", { name: "Summary", exact: true }).getByText("Keep the budget").waitFor();
  },
  transcription: async (page) => {
    await page.getByRole("radio", { name: /^Parakeet/ }).waitFor();
    await page.getByRole("textbox", { name: "Words and names to recognise" }).and(page.locator(":enabled")).waitFor();
  },
  recordings: (page) => page.getByRole("textbox", { name: "Recordings folder" }).waitFor(),
  summaries: (page) => page.locator(".settings-sections:not(.drawing)").getByRole("heading", { name: "Summary model", exact: true }).waitFor(),
  // No speech model here: the recorder shows its banner above the recorder.
  record: async (page) => {
    await page.locator("main.recorder-page:not(.drawing)").getByRole("heading", { name: "Record a meeting" }).waitFor();
    await page.getByRole("note", { name: "Speech recognition" }).waitFor();
  },
};

test("nothing moves once drawn: the list, a meeting, the settings and the recorder score under 0.05", { timeout: 240_000 }, async () => {
  const pages = [["list", "/meetings.html"], ["meeting", "/meeting-details.html?id=" + longId],
                 ["transcription", "/settings.html#transcription"], ["recordings", "/settings.html#recordings"],
                 ["summaries", "/settings.html#summaries"], ["record", "/index.html"]];
  const over = [];
  for (const [name, path] of pages) {
    for (const size of [SIZES[0], SIZES[2]]) {
      for (const scheme of ["light", "dark"]) {
        const { score, shifts } = await shiftScore(path, size, scheme, READY[name]);
        figures.push(`layout shift ${name} ${size.width}x${size.height} ${scheme}: ${score.toFixed(4)}`);
        if (score >= 0.05) over.push(`${name} at ${size.width} (${scheme}): ${score.toFixed(3)} ${JSON.stringify(shifts)}`);
      }
    }
  }
  assert.deepEqual(over, []);
});

// `of`: one part of the page alone; `whole`: the whole page, beyond the window.
async function shots(page, name, of = null, whole = false) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const file = screenshotPath("reading-" + name + "-" + scheme + "-" + size.width + "x" + size.height + ".png");
      if (file) await (of ?? page).screenshot({ path: file, ...(of ? {} : { fullPage: whole }) });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}

test("the transcript is the meeting page's widest surface, grows with the window, and its words take most of it", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meeting-details.html?id=" + longId + hash(), { viewport: SIZES[0] });
  try {
    await READY.meeting(page);
    const widths = {};
    for (const size of SIZES) {
      await page.setViewportSize(size);
      widths[size.width] = await eventually(async () => {
        const measured = await page.evaluate(() => {
          const pane = document.querySelector(".transcript-pane").getBoundingClientRect();
          const scroll = document.querySelector(".transcript-scroll").getBoundingClientRect();
          const text = document.querySelector(".transcript-scroll .segment .text").getBoundingClientRect();
          const side = document.querySelector(".results").getBoundingClientRect();
          return { pane: Math.round(pane.width), box: Math.round(scroll.width), height: Math.round(scroll.height), text: Math.round(text.width),
                   side: Math.round(side.width),
                   viewport: innerWidth };
        });
        assert.equal(measured.viewport, size.width);
        assert.ok(measured.text >= 0.7 * measured.box, "the words take most of the transcript's box: " + JSON.stringify(measured));
        assert.ok(measured.pane >= measured.side || size.width < 1152, "the transcript is wider than the column beside it: " + JSON.stringify(measured));
        return measured;
      });
      figures.push(`transcript at ${size.width}x${size.height}: pane ${widths[size.width].pane} px, box ${widths[size.width].box}x${widths[size.width].height} px, ` +
                   `words ${widths[size.width].text} px, side column ${widths[size.width].side} px`);
    }
    assert.ok(widths[1920].pane > widths[1280].pane + 200, "it grows with the window: " + JSON.stringify(widths));
    assert.ok(widths[1280].pane >= 760, "at 1280 it is no narrow column: " + JSON.stringify(widths));
    assert.ok(widths[900].pane >= 800, "on a narrow window it takes the page's width: " + JSON.stringify(widths));
    await shots(page, "meeting");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("one start time, one rounding of lengths and one way of writing a time", async () => {
  const { started_at: startedAt, created_at: savedAt } = (await app.call("api_get_meetings", {})).body.find((m) => m.id === longId);
  assert.ok(startedAt !== null && startedAt !== savedAt, startedAt + " / " + savedAt);
  const list = await openPage(context, app.origin + "/meetings.html" + hash());
  let short;
  try {
    short = await list.page.evaluate(([a, b]) => [a, b].map((t) => new Intl.DateTimeFormat(undefined, { timeStyle: "short" }).format(new Date(t))),
                                     [startedAt, savedAt]);
    assert.notEqual(short[0], short[1]);
    // The newest meeting, first in the list, with the time its recording began.
    const row = list.page.locator("li.meeting").filter({ has: list.page.getByRole("link", { name: "Quarter review" }) });
    await eventually(async () => assert.ok((await row.locator(".facts").textContent()).startsWith(short[0] + " \u00b7 "),
                                           await row.locator(".facts").textContent()));
    assert.deepEqual(list.errors, []);
  } finally {
    await list.page.close();
  }

  const { page, errors } = await openPage(context, app.origin + "/meeting-details.html?id=" + longId + hash(), { viewport: SIZES[0] });
  try {
    await READY.meeting(page);
    // The page's facts: the start (not the save a minute later) and the spoken length cut down
    // to the minute as the times are (the last line ends at 1:14:59.6).
    const facts = page.locator(".meeting-head .facts");
    await eventually(async () => {
      const text = await facts.textContent();
      assert.ok(text.includes(short[0]) && !text.includes(short[1]), text + " holds " + short[0]);
      assert.ok(text.endsWith("1 h 14 min spoken"), text);
    });
    // The transcript and the speaker strip write a time past the hour alike.
    await page.getByRole("list", { name: "Transcript" }).evaluate((l) => { l.scrollTop = l.scrollHeight; });
    await page.getByRole("button", { name: "Play from 1:14:30" }).or(page.getByText("1:14:30", { exact: true })).first().waitFor();
    await page.getByRole("tab", { name: "Speakers" }).click();
    const strip = page.getByRole("list", { name: "Speakers along the meeting" }).getByRole("listitem");
    await eventually(async () => assert.equal(await strip.last().getAttribute("aria-label"), "1:14:30 to 1:14:59 Cleo"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("overdue action items say so, dates are the reader's, and all of them unfold in a box of their own", async () => {
  const { page, errors } = await openPage(context, app.origin + "/meetings.html" + hash(), { viewport: SIZES[2] });
  try {
    const region = page.getByRole("region", { name: /^Open action items/ });
    await region.locator(".item-count").filter({ hasText: "123" }).waitFor();
    const day = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
    const [year, month, date] = isoDay(-7).split("-").map(Number);
    const pastWords = "due " + day.format(new Date(year, month - 1, date));
    await region.locator(".item-meta.overdue").filter({ hasText: pastWords }).filter({ hasText: "Overdue" }).first().waitFor();
    assert.equal(await region.getByText(/\d{4}-\d{2}-\d{2}/).count(), 0, "no raw ISO date");
    const unfold = region.getByRole("button", { name: "Show all 123 items" });
    const listTop = () => page.locator(".meetings-card").evaluate((e) => e.getBoundingClientRect().top + scrollY);
    const before = await listTop();
    await unfold.click();
    await region.getByRole("button", { name: "Show fewer" }).waitFor();
    const box = region.getByRole("region", { name: "All open action items" });
    await eventually(async () => assert.equal(await box.locator(".item-text").count(), 123));
    const after = await listTop();
    figures.push(`meetings list top at 900x700: ${Math.round(before)} px folded, ${Math.round(after)} px with all 123 items shown`);
    assert.ok(after - before < 700 * 0.5, `the list moves down ${Math.round(after - before)} px`);
    await box.screenshot({ path: screenshotPath("reading-all-items-900x700.png") ?? undefined });
    await shots(page, "open-items", region);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }

  const meeting = await openPage(context, app.origin + "/meeting-details.html?id=" + longId + hash(), { viewport: SIZES[0] });
  try {
    const items = meeting.page.getByRole("list", { name: "Action items" });
    await items.locator(".facts.overdue").filter({ hasText: "Bob · " + "due" }).filter({ hasText: "Overdue" }).waitFor();
    await eventually(async () => assert.equal(await items.locator(".overdue").count(), 1, "only the past one is overdue"));
    await items.locator(".facts").filter({ hasText: "Bob · due " + await fridayAsShown(meeting.page) }).waitFor();
    assert.deepEqual(meeting.errors, []);
  } finally {
    await meeting.page.close();
  }
});

test("the transcription view with a service is short, and its model catalogue has no primary buttons", async () => {
  const { page, errors } = await openPage(context, withToken("/settings.html#transcription"), { viewport: SIZES[2] });
  try {
    await READY.transcription(page);
    await page.getByRole("radio", { name: /^A transcription service/ }).check();
    await page.getByRole("combobox", { name: "Service" }).waitFor();
    const height = await eventually(async () => {
      const h = await page.locator(".settings-sections").evaluate((e) => Math.round(e.getBoundingClientRect().height));
      assert.ok(h < 1300, "the view is " + h + " px tall at 900");
      return h;
    });
    figures.push(`settings → transcription with a service at 900x700: ${height} px`);
    await shots(page, "transcription-service", null, true);
    await page.getByText("More models").click();
    const catalogue = page.locator(".more-models");
    await catalogue.getByRole("list", { name: "Whisper model list" }).waitFor();
    await eventually(async () => assert.ok((await catalogue.getByRole("button", { name: /^Download / }).count()) >= 8));
    assert.equal(await catalogue.locator("button.primary").count(), 0, "no primary button among the models");
    await shots(page, "more-models", catalogue.getByRole("list", { name: "Whisper model list" }));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
