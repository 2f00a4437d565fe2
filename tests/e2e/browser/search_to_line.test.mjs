// From a search hit to its line, in Debian's chromium against the real program: every place a
// search found opens its meeting at that line, marked, focused and with the player set to start
// there; "N more places" opens the meeting with the words in its find box, whose count and
// Next / Previous walk a 2,500-line transcript; the list's rows stay inside their card however
// far it is scrolled. Prints how long a jump and the first lines take. Every state is
// photographed in both themes at 1280×800 and 900×700; a console error or policy violation fails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RunningApp, launchBrowser, openPage, watchPolicyViolations, waitForFocus, recordingMetadata, eventually } from "./harness.mjs";
import { segments, saveMeeting } from "./meeting_fixtures.mjs";
import { screenshots } from "./screens.mjs";

const WORD = "zeppelin";
// Lines of the long meeting that hold the word, in transcript order.
const LONG_HITS = [1800, 2100, 2300, 2400];
const app = new RunningApp();
let context;
const ids = {};

// Local `hours`:`minutes` today, as the program stores times.
function today(hours, minutes) {
  const d = new Date();
  d.setHours(hours, minutes, 0, 0);
  return d.toISOString().replace(".000Z", "+00:00");
}

// A recording the recorder left from 10:29 with 90 s of audio, found when the program starts.
function leftRecording() {
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Standup_10-29");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "metadata.json"), JSON.stringify({
    version: "1.0", meeting_id: null, meeting_name: "Standup", created_at: today(10, 29), completed_at: today(10, 31),
    duration_seconds: 90, devices: { microphone: "VirtualMic", system_audio: "MeetSink" }, audio_file: "audio.mp4",
    transcript_file: "transcripts.json", sample_rate: 48000, status: "completed" }));
  writeFileSync(join(folder, "transcripts.json"), JSON.stringify({ version: "1.0", segments: [
    { id: "s0", sequence_id: 0, text: "Short standup today.", audio_start_time: 0, audio_end_time: 80, duration: 80,
      display_time: "[00:00]", confidence: 0.9, speaker: "You" }], last_updated: today(10, 31), total_segments: 1 }));
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k",
                                   join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return folder;
}

before(async () => {
  const standup = leftRecording();
  await app.start();
  await app.initializeDatabase();
  // A short meeting with its recording, for the player.
  const folder = join(app.root, "home", "Music", "vantiro-log-recordings", "Budget talk");
  mkdirSync(folder, { recursive: true });
  const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", join(process.env.VL_SAMPLES, "jfk.wav"), "-c:a", "aac", "-b:a", "64k",
                                   join(folder, "audio.mp4")], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  // A meeting folder of the program's own, whose recording a page may play.
  writeFileSync(join(folder, "metadata.json"), recordingMetadata("Budget talk"));
  ids.short = await saveMeeting(app, "Budget talk", segments([
    ["Anna", "Good morning, the budget first."],
    ["Bob", "The numbers are in."],
    ["Anna", "And the " + WORD + " trip is booked."],
    ["Bob", "Fine, we close."],
  ], 2.5), folder);
  const long = [];
  for (let i = 0; i < 2500; i++)
    long.push([["Anna", "Bob", "Cleo"][i % 3], "Point " + (i + 1) + " of the long planning meeting" + (LONG_HITS.includes(i) ? ", the " + WORD + " again." : ", said in full.")]);
  ids.long = await saveMeeting(app, "Three-hour planning", segments(long, 4.3));
  // 240 older meetings; from the 120th on each has a long first line without a break.
  app.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 240)
    INSERT INTO meetings (id, title, created_at, updated_at)
    SELECT 'older-' || i, 'Older meeting ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 - i * 7200, 'unixepoch'), 'x' FROM n;
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result)
    SELECT id, 'completed', 'x', 'x', json_object('markdown', 'We agreed on ' || replace(hex(zeroblob(60)), '0', 'wide')
                                                  || ' and more words after it to fill the line.')
    FROM meetings WHERE id LIKE 'older-%' AND CAST(substr(id, 7) AS INTEGER) >= 120;`);
  const added = await app.call("add_recording_to_library", { folderPath: standup });
  assert.equal(added.status, 200, JSON.stringify(added.body));
  ids.standup = added.body.meeting_id;
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const hash = () => "#token=" + app.bridge.info.token;
const meetingsUrl = () => app.origin + "/meetings.html" + hash();
const searchBox = (page) => page.getByRole("searchbox", { name: "Search meetings" });
const result = (page, title) =>
  page.getByRole("list", { name: "Search results" }).locator("li.result").filter({ has: page.locator("a.title", { hasText: title }) });
const transcript = (page) => page.getByRole("list", { name: "Transcript" });
const findBox = (page) => page.getByRole("searchbox", { name: "Find in transcript" });
const findCount = (page) => page.getByRole("status", { name: "Matches in the transcript" });

async function clean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
  assert.deepEqual(errors, []);
}

// The marked line's text, whether it has the focus, and whether it lies wholly inside the
// transcript's view; null while there is none.
const currentLine = (page) => page.evaluate(() => {
  const line = document.querySelector('.transcript-scroll [aria-current="true"]');
  if (!line) return null;
  const r = line.getBoundingClientRect();
  const l = line.closest(".transcript-scroll").getBoundingClientRect();
  return { text: line.querySelector(".text").textContent, focused: line === document.activeElement,
           inView: r.top >= l.top - 1 && r.bottom <= l.bottom + 1, marks: line.querySelectorAll("mark").length };
});

async function searchFor(page, words) {
  await searchBox(page).fill(words);
  await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: /match/ }).filter({ hasNotText: /Searching/ }).waitFor();
}

// Clicks a link and waits until the meeting page shows its marked line in view: the time taken.
async function jump(page, link) {
  const start = Date.now();
  await Promise.all([page.waitForURL(/meeting-details\.html/), link.click()]);
  await page.waitForFunction(() => {
    const line = document.querySelector('.transcript-scroll [aria-current="true"]');
    if (!line) return false;
    const r = line.getBoundingClientRect();
    const l = line.closest(".transcript-scroll").getBoundingClientRect();
    return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
  }, null, { timeout: 30000 });
  return Date.now() - start;
}

test("the rows of a long list stay inside their card after scrolling", async () => {
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 1280, height: 800 } });
  try {
    await page.getByRole("status", { name: "Meeting count" }).filter({ hasText: "243 meetings." }).waitFor();
    while ((await page.locator("li.meeting").count()) < 243) {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.waitForTimeout(50);
    }
    const outside = () => page.evaluate(() => {
      const card = document.querySelector(".meetings-card").getBoundingClientRect();
      return [...document.querySelectorAll("li.meeting")].flatMap((row) => {
        const parts = [row, row.querySelector(".row-actions")].filter(Boolean);
        return parts.filter((p) => p.getBoundingClientRect().right > card.right + 0.5)
          .map((p) => row.querySelector("a.title").textContent + ": " + p.className + " ends at " + p.getBoundingClientRect().right + " past " + card.right);
      });
    });
    for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 700 }]) {
      await page.setViewportSize(size);
      await eventually(async () => assert.deepEqual(await outside(), [], "at " + size.width));
    }
    const wide = page.locator("li.meeting").filter({ hasText: "Older meeting 200" });
    await wide.scrollIntoViewIfNeeded();
    await screenshots(page, "meetings-long-rows-in-card", { of: page.locator(".meetings-card li.day").filter({ has: wide }) });
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("a recording is listed at the time it began with the length of its audio", async () => {
  // Stored at the stop, two minutes after it began; its last line ends at 1:20 of 1:30 of audio.
  app.sql("UPDATE meetings SET created_at = '" + today(10, 31) + "' WHERE id = '" + ids.standup + "'");
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 1280, height: 800 } });
  try {
    const row = page.locator("li.meeting").filter({ has: page.locator("a.title", { hasText: "Standup" }) });
    await eventually(async () => assert.match(await row.locator(".facts").textContent(), /^10:29\s?AM · 1 min 30 s · 1 speaker$/));
    await searchFor(page, "standup");
    await eventually(async () =>
      assert.match(await result(page, "Standup").locator(".facts").textContent(), /, 10:29\s?AM · 1 min 30 s · 1 speaker$/));
    await searchBox(page).fill("");
    await screenshots(page, "meetings-start-and-audio-length", { of: page.locator(".meetings-card li.day").filter({ has: row }) });
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("a search hit opens its meeting at the line, marked, focused and ready to play from there", async () => {
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 1280, height: 800 } });
  try {
    await searchFor(page, WORD);
    const place = result(page, "Budget talk").getByRole("link", { name: /trip is booked/ });
    await screenshots(page, "search-hit-links", { of: page.locator(".meetings-card") });
    const took = await jump(page, place);
    console.log("# jump from a search hit to its line in a 4-line meeting: " + took + " ms");
    const url = new URL(page.url());
    assert.equal(url.searchParams.get("stamp"), "t2");
    assert.equal(url.searchParams.get("find"), WORD);
    await waitForFocus(transcript(page).locator('[aria-current="true"]'), "the line of the hit");
    const line = await currentLine(page);
    assert.equal(line.text, "And the " + WORD + " trip is booked.");
    assert.ok(line.inView && line.focused && line.marks === 1, JSON.stringify(line));
    await eventually(async () => assert.equal(await findBox(page).inputValue(), WORD));
    await findCount(page).filter({ hasText: "1 of 1 line" }).waitFor();
    // The length is the recording's (11 s), not where the last line ends (9.5 s).
    await page.locator("p.facts").filter({ hasText: / · 11 s$/ }).waitFor();
    // The player starts at the line; Enter on the line plays it from there.
    const player = page.getByLabel("Meeting recording");
    await page.waitForFunction(() => Math.abs((document.querySelector("audio.player")?.currentTime ?? 0) - 5) < 0.01);
    await screenshots(page, "meeting-opened-at-hit");
    await waitForFocus(transcript(page).locator('[aria-current="true"]'), "the line of the hit, after the photographs");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => {
      const audio = document.querySelector("audio.player");
      return !audio.paused && audio.currentTime >= 5;
    });
    await player.evaluate((a) => a.pause());
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("a hit deep in a long transcript opens there, and the other places are walked with the find box", async () => {
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 1280, height: 800 } });
  try {
    await searchFor(page, WORD);
    const long = result(page, "Three-hour planning");
    const places = long.locator("a.place");
    await eventually(async () => assert.equal(await places.count(), 3));
    // The places in the order ranked, equal here: the line of each is the one its link names.
    const third = places.nth(2);
    const point = /Point (\d+) /.exec(await third.textContent())[1];
    const took = await jump(page, third);
    console.log("# jump from a search hit to line " + point + " of 2,500: " + took + " ms");
    let line = await currentLine(page);
    assert.equal(line.text, "Point " + point + " of the long planning meeting, the " + WORD + " again.");
    assert.ok(line.inView, JSON.stringify(line));
    await eventually(async () =>
      assert.ok((await transcript(page).getByRole("listitem").count()) < 300, "only the lines near the view are drawn"));
    await screenshots(page, "meeting-opened-deep-in-transcript");

    await page.goBack();
    await searchFor(page, WORD);
    const more = long.getByRole("link", { name: "1 more place in this meeting" });
    await Promise.all([page.waitForURL(/find=zeppelin/), more.click()]);
    await findCount(page).filter({ hasText: "4 lines hold these words." }).waitFor();
    assert.equal(new URL(page.url()).searchParams.get("stamp"), null);
    await findBox(page).press("Enter");
    await findCount(page).filter({ hasText: "1 of 4 lines" }).waitFor();
    await page.waitForFunction(() => document.querySelector('.transcript-scroll [aria-current="true"]') !== null);
    const steps = [["Enter", 2, 2101], ["Enter", 3, 2301], ["Enter", 4, 2401], ["Enter", 1, 1801], ["Shift+Enter", 4, 2401]];
    for (const [key, n, point] of steps) {
      await findBox(page).press(key);
      await findCount(page).filter({ hasText: n + " of 4 lines" }).waitFor();
      await page.waitForFunction((p) => {
        const line = document.querySelector('.transcript-scroll [aria-current="true"]');
        if (!line || !line.textContent.includes("Point " + p + " ")) return false;
        const r = line.getBoundingClientRect();
        const l = line.closest(".transcript-scroll").getBoundingClientRect();
        return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
      }, point);
    }
    // The buttons do the same; the focus stays in the box while walking.
    await page.getByRole("button", { name: "Previous match" }).click();
    await findCount(page).filter({ hasText: "3 of 4 lines" }).waitFor();
    await page.getByRole("button", { name: "Next match" }).click();
    await findCount(page).filter({ hasText: "4 of 4 lines" }).waitFor();
    line = await currentLine(page);
    assert.ok(line.inView && line.marks === 1, JSON.stringify(line));
    await findBox(page).focus();
    await screenshots(page, "transcript-find-walking");
    // Words no line holds, then an empty box: nothing is marked.
    await findBox(page).fill("quux");
    await findCount(page).filter({ hasText: "No line holds these words." }).waitFor();
    await eventually(async () => assert.equal(await page.getByRole("button", { name: "Next match" }).isDisabled(), true));
    await screenshots(page, "transcript-find-nothing");
    await findBox(page).press("Escape");
    await eventually(async () => assert.equal(await findBox(page).inputValue(), ""));
    await eventually(async () => assert.equal(await transcript(page).locator("mark").count(), 0));
    await clean(page, errors);
  } finally {
    await page.close();
  }
});

test("the meeting page shows the first lines of a 2,500-line transcript soon", async () => {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const start = Date.now();
    await page.goto(app.origin + "/meeting-details.html?id=" + encodeURIComponent(ids.long) + hash());
    await page.locator(".transcript-scroll .segment").first().waitFor();
    times.push(Date.now() - start);
    await page.close();
  }
  times.sort((a, b) => a - b);
  console.log("# meeting page with 2,500 segments to first lines: median " + times[2] + " ms (" + times.join(", ") + ")");
});

test("a search with more lines than are answered says what is shown, and back from a hit keeps the search and its place", async () => {
  // 14 meetings of 10 lines that hold the word: more lines than the search answers.
  for (let m = 0; m < 14; m++) {
    const lines = [];
    for (let i = 0; i < 10; i++) lines.push([["Anna", "Bob"][i % 2], "Line " + (i + 1) + " on the quarterly figures of team " + (m + 1) + "."]);
    await saveMeeting(app, "Team " + (m + 1) + " review", segments(lines, 3));
  }
  const { page, errors } = await openPage(context, meetingsUrl(), { viewport: { width: 1280, height: 800 } });
  try {
    const state = page.getByRole("status", { name: "Meeting count" });
    await searchBox(page).fill("quarterly");
    await state.filter({ hasText: /^The 100 best lines, from \d+ meetings; add words to narrow it\.$/ }).waitFor();
    // The meetings named are those the results list.
    const from = Number(/from (\d+) meetings/.exec(await state.textContent())[1]);
    await page.waitForFunction((n) => document.querySelectorAll("li.result").length === n, from);
    assert.ok(from >= 10 && from <= 14, "from " + from + " meetings");
    await screenshots(page, "search-lines-capped", { of: page.locator(".meetings-card") });

    // Meetings found by their title are named apart from the lines.
    await searchBox(page).fill("team");
    await state.filter({ hasText: /^14 meetings by title, and the 100 best lines, from \d+ meetings; add words to narrow it\.$/ }).waitFor();
    await searchBox(page).fill("quarterly");
    await state.filter({ hasText: /^The 100 best lines/ }).waitFor();

    // The last result, scrolled to; its meeting opened; back again.
    const last = page.locator("li.result").last();
    await last.scrollIntoViewIfNeeded();
    const y = await page.evaluate(() => window.scrollY);
    assert.ok(y > 0, "the results scroll");
    await Promise.all([page.waitForURL(/meeting-details\.html/), last.locator("a.place").first().click()]);
    await transcript(page).locator('[aria-current="true"]').waitFor();
    await page.goBack();
    await page.waitForURL(/meetings\.html/);
    await page.waitForFunction(() => document.querySelector("#meeting-search")?.value === "quarterly");
    await state.filter({ hasText: /^The 100 best lines/ }).waitFor();
    await page.waitForFunction((at) => Math.abs(window.scrollY - at) <= 2, y);
    await clean(page, errors);
  } finally {
    await page.close();
  }
});
