// The meetings page over 10,000 stored meetings, in Debian's chromium against the real program:
// the time until the first rows are on screen beside the same rows as plain static HTML from the
// same origin, and search-as-you-type latency (a key pressed until the page shows the title and
// transcript matches for it) beside the search command called alone. One meeting in three has a
// finished summary, whose first line the list shows. Run by hand: ninja -C build meetings_page_bench
import { RunningApp, launchBrowser } from "../../tests/e2e/browser/harness.mjs";

const MEETINGS = Number(process.env.MEETINGS ?? 10000);
const SEGMENTS = Number(process.env.SEGMENTS ?? 20);
const LOADS = Number(process.env.LOADS ?? 10);
const WORD = "zeppelin";

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
const row = (name, values) =>
  console.log("  " + name.padEnd(44) + quantile(values, 0.5).toFixed(1).padStart(9) + quantile(values, 0.9).toFixed(1).padStart(9));

// Meetings and segments in the program's own schema; the index triggers fill the search indexes.
// One segment in 500 holds the searched word.
function fillMeetings(app) {
  app.sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${MEETINGS})
    INSERT INTO meetings (id, title, created_at, updated_at)
    SELECT 'bench-' || i, 'Weekly meeting ' || i,
           strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 3600, 'unixepoch'),
           strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 3600, 'unixepoch') FROM n;
    WITH RECURSIVE s(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM s WHERE j + 1 < ${MEETINGS * SEGMENTS})
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker)
    SELECT 'bench-seg-' || j, 'bench-' || (j / ${SEGMENTS}),
           'We talk about item ' || j || ' of the plan and the budget for the next quarter'
             || CASE WHEN j % 500 = 0 THEN ' with the ${WORD}' ELSE '' END,
           'bench', (j % ${SEGMENTS}) * 6.0, (j % ${SEGMENTS}) * 6.0 + 5.5, 5.5,
           CASE j % 3 WHEN 0 THEN 'Anna' WHEN 1 THEN 'Bob' ELSE 'Cleo' END FROM s;
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result)
    SELECT id, 'completed', created_at, created_at,
           json_object('markdown', '# ' || title || char(10) || char(10) || '## Summary' || char(10) || char(10) ||
                       'The team went through the plan and agreed on the budget. ' || replace(hex(zeroblob(750)), '0', 'word '))
    FROM meetings WHERE rowid % 3 = 0;`);
}

// Records in the page when the first row of `selector` appears and when the frame after it starts.
const watchRows = (selector) => {
  window.__rows = null;
  new MutationObserver((_, observer) => {
    if (!document.querySelector(selector)) return;
    observer.disconnect();
    const found = performance.now();
    requestAnimationFrame(() => {
      // Where the time went: the page's own script run, and its first rows asked, begun and received.
      const list = performance.getEntriesByType("resource").find((e) => e.name.includes("/invoke/api_get_meetings"));
      const nav = performance.getEntriesByType("navigation")[0];
      const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? 0;
      window.__rows = {
        script: mark("meetings-script"), drawn: mark("meetings-drawn"),
        found, painted: performance.now(), loaded: nav?.domContentLoadedEventEnd ?? 0,
        asked: list?.requestStart ?? 0, answering: list?.responseStart ?? 0, answered: list?.responseEnd ?? 0,
      };
    });
  }).observe(document, { childList: true, subtree: true });
};

async function timeToRows(context, url, selector, parts) {
  const painted = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await context.newPage();
    await page.addInitScript(watchRows, selector);
    await page.goto(url);
    await page.waitForFunction(() => window.__rows !== null, null, { timeout: 120000 });
    const rows = await page.evaluate(() => window.__rows);
    painted.push(rows.painted);
    if (parts) for (const key of Object.keys(parts)) parts[key].push(rows[key]);
    await page.close();
  }
  return painted;
}

function staticPage(meetings) {
  const esc = (t) => t.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  const rows = meetings.map((m) =>
    `<li class="meeting"><div class="meeting-main"><a class="title" href="/meeting-details.html?id=${esc(m.id)}">` +
    `${esc(m.title)}</a><span class="facts">${esc(m.created_at)}</span><p class="first-line">${esc(m.first_line ?? "")}</p>` +
    `</div><div class="row-actions"><button class="quiet">Rename</button>` +
    `<button class="quiet danger">Delete</button></div></li>`).join("");
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css">` +
         `<link rel="stylesheet" href="/meetings.css"></head>` +
         `<body><main><section class="card"><h2>Meetings</h2><ul class="meetings">${rows}</ul></section></main></body></html>`;
}

// Each key of the word typed alone, and the time until the page shows the matches for what is typed.
async function typingLatency(context, url) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__typed = 0;
    window.__shown = 0;
    document.addEventListener("input", () => { window.__typed = performance.now(); }, true);
    new MutationObserver(() => {
      const state = document.querySelector('[aria-label="Meeting count"]')?.textContent ?? "";
      if (/match|Nothing matches/.test(state) && !/Searching/.test(state)) window.__shown = performance.now();
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await page.goto(url);
  await page.locator("ul.meetings li").first().waitFor({ timeout: 120000 });
  const box = page.getByRole("searchbox", { name: "Search meetings" });
  const latencies = [];
  for (let round = 0; round < 3; round++) {
    await box.fill("");
    for (const key of WORD) {
      await box.press(key);
      const typed = await box.inputValue();
      await page.waitForFunction((q) => {
        const state = document.querySelector('[aria-label="Meeting count"]')?.textContent ?? "";
        return window.__shown > window.__typed && !/Searching/.test(state) && state.includes("\u201c" + q + "\u201d") &&
               document.querySelector("#meeting-search").value === q;
      }, typed);
      latencies.push(await page.evaluate(() => window.__shown - window.__typed));
    }
  }
  await page.close();
  return latencies;
}

async function commandLatency(app, command, args, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    const answer = await app.call(command, args);
    times.push(performance.now() - start);
    if (answer.status !== 200) throw new Error(command + ": " + JSON.stringify(answer.body));
  }
  return times;
}

const app = new RunningApp();
await app.start();
await app.initializeDatabase();
const filling = performance.now();
fillMeetings(app);
console.log(`filled ${MEETINGS} meetings with ${SEGMENTS} segments each in ${((performance.now() - filling) / 1000).toFixed(1)} s`);
// Rows written beside the program are listed from their segments until the program keeps their
// figures, which it does for all of them when it opens the database.
await app.restart();
const context = await launchBrowser(app);
const hash = new URL(app.bridge.info.url).hash;
try {
  const meetings = (await app.call("api_get_meetings")).body;
  const all = staticPage(meetings);
  const first = staticPage(meetings.slice(0, 50));
  await context.route(app.origin + "/bench-all.html", (route) => route.fulfill({ contentType: "text/html", body: all }));
  await context.route(app.origin + "/bench-first.html", (route) => route.fulfill({ contentType: "text/html", body: first }));

  console.log(`first rows on screen over ${LOADS} loads (ms from navigation): median, 90th percentile`);
  const parts = { script: [], drawn: [], loaded: [], asked: [], answering: [], answered: [], found: [] };
  row("meetings page (list of " + meetings.length + ", 50 drawn)", await timeToRows(context, app.origin + "/meetings.html" + hash, "ul.meetings li", parts));
  row("  its script starts", parts.script);
  row("  its first drawing done", parts.drawn);
  row("  its script loaded (DOMContentLoaded end)", parts.loaded);
  row("  its first rows asked (request start)", parts.asked);
  row("  their answer begins (response start)", parts.answering);
  row("  their answer received (response end)", parts.answered);
  row("  the first row in the document", parts.found);
  row("reference: static HTML, all " + meetings.length + " rows", await timeToRows(context, app.origin + "/bench-all.html", "ul.meetings li"));
  row("reference: static HTML, the 50 drawn rows", await timeToRows(context, app.origin + "/bench-first.html", "ul.meetings li"));
  row("api_get_meetings alone (from node)", await commandLatency(app, "api_get_meetings", {}, LOADS));

  console.log("search as you type, \u201c" + WORD + "\u201d key by key (ms): median, 90th percentile");
  row("key pressed until the page shows its matches", await typingLatency(context, app.origin + "/meetings.html" + hash));
  const prefixes = [...WORD].map((_, i) => WORD.slice(0, i + 1));
  const alone = [];
  for (const q of prefixes) alone.push(...(await commandLatency(app, "api_search_transcripts", { query: q }, 3)));
  row("reference: api_search_transcripts alone", alone);
} finally {
  await context.close();
  await app.stop();
}
