// The meeting page over a generated three-hour meeting (2,500 segments of varied length, three
// speakers), in Debian's chromium against the real program: the time from navigation until the
// first transcript lines are on screen and until the whole transcript is read, and the frame
// times while the transcript is scrolled through at a steady pace and while it jumps to random
// places. Run by hand: ninja -C build meeting_page_bench
import { RunningApp, launchBrowser } from "../../tests/e2e/browser/harness.mjs";

const SEGMENTS = Number(process.env.SEGMENTS ?? 2500);
const LOADS = Number(process.env.LOADS ?? 10);
const SCROLLS = Number(process.env.SCROLLS ?? 1);
const WORDS = ("so the plan for the next quarter is that we keep the budget where it is and look again in march " +
               "once the numbers from the second region are in and everybody has had a chance to read them").split(" ");

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
const ms = (v) => v.toFixed(1).padStart(9);
const row = (name, values) =>
  console.log("  " + name.padEnd(46) + ms(quantile(values, 0.5)) + ms(quantile(values, 0.9)) + ms(Math.max(...values)));

// Segments as a recorder stores them: 3 to 40 words, about 4.3 s apart over three hours.
function meeting() {
  let state = 12345;
  const next = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  const out = [];
  for (let i = 0; i < SEGMENTS; i++) {
    const count = 3 + Math.floor(next() * 38);
    const start = (i * 10800) / SEGMENTS;
    const words = Array.from({ length: count }, () => WORDS[Math.floor(next() * WORDS.length)]);
    out.push({ id: "bench-" + i, text: words.join(" ") + ".", timestamp: "bench", audio_start_time: start,
               audio_end_time: start + 4, duration: 4, speaker: ["Anna", "Bob", "Cleo"][Math.floor(next() * 3)],
               word_timings: null });
  }
  return out;
}

// In the page from its first script on: when the first line appears and the frame after it starts,
// and when the transcript state says that all segments are read.
const watch = () => {
  window.__marks = {};
  new MutationObserver(() => {
    const m = window.__marks;
    if (m.firstLine === undefined && document.querySelector(".transcript-scroll .segment")) {
      m.firstLine = performance.now();
      requestAnimationFrame(() => { m.firstPaint = performance.now(); });
    }
    const state = document.querySelector('[aria-label="Transcript state"]')?.textContent ?? "";
    if (m.complete === undefined && /^\d+ segments\.$/.test(state)) {
      requestAnimationFrame(() => { m.complete = performance.now(); });
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
};

async function staticPaints(context, url) {
  const paints = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: "load" });
    paints.push(await page.evaluate(() => new Promise((resolve) => {
      const found = () => performance.getEntriesByName("first-contentful-paint")[0];
      if (found()) return resolve(found().startTime);
      new PerformanceObserver(() => found() && resolve(found().startTime)).observe({ type: "paint", buffered: true });
    })));
    await page.close();
  }
  return paints;
}

async function loads(context, url) {
  const first = [];
  const complete = [];
  for (let i = 0; i < LOADS; i++) {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript(watch);
    await page.goto(url);
    await page.waitForFunction(() => window.__marks.complete !== undefined && window.__marks.firstPaint !== undefined,
                               null, { timeout: 120000 });
    const marks = await page.evaluate(() => window.__marks);
    first.push(marks.firstPaint);
    complete.push(marks.complete);
    await page.close();
  }
  return { first, complete };
}

// Scrolls the list by `step` pixels a frame from top to bottom; every frame's length, and the
// rendered rows at the end.
const steadyScroll = (step) => new Promise((resolve) => {
  const list = document.querySelector(".transcript-scroll");
  list.scrollTop = 0;
  const frames = [];
  let rows = 0;
  let last = null;
  const tick = (now) => {
    if (last !== null) frames.push(now - last);
    last = now;
    rows = Math.max(rows, list.querySelectorAll(".segment").length);
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return resolve({ frames, rows });
    list.scrollTop += step;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
});

// Jumps to random places; for each, the time until the lines at that place are rendered.
const jumps = (count) => new Promise((resolve) => {
  const list = document.querySelector(".transcript-scroll");
  let state = 7;
  const next = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  const times = [];
  const one = () => {
    if (times.length === count) return resolve(times);
    const began = performance.now();
    list.scrollTop = next() * (list.scrollHeight - list.clientHeight);
    const check = () => {
      const top = list.getBoundingClientRect().top + list.clientHeight / 2;
      const shown = [...list.querySelectorAll(".segment")].some((r) => {
        const b = r.getBoundingClientRect();
        return b.top <= top && b.bottom >= top;
      });
      if (shown) {
        times.push(performance.now() - began);
        requestAnimationFrame(one);
      } else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  };
  one();
});

const app = new RunningApp();
await app.start();
await app.initializeDatabase();
const saved = await app.call("api_save_transcript", { meetingTitle: "Three-hour planning", transcripts: meeting(), folderPath: null });
if (saved.status !== 200) throw new Error(JSON.stringify(saved.body));
const context = await launchBrowser(app);
const url = app.origin + "/meeting-details.html?id=" + encodeURIComponent(saved.body.meeting_id) + new URL(app.bridge.info.url).hash;
try {
  console.log(`meeting page with ${SEGMENTS} segments at 1280 x 800, over ${LOADS} loads (ms from navigation): median, 90th percentile, max`);
  const { first, complete } = await loads(context, url);
  row("first transcript lines on screen", first);
  row("whole transcript read and shown", complete);
  row("reference: first paint of the static 404 page", await staticPaints(context, app.origin + "/404.html"));

  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await page.getByRole("status", { name: "Transcript state" }).filter({ hasText: SEGMENTS + " segments." }).waitFor({ timeout: 120000 });
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
  });
  for (const step of [100, 400]) {
    const frames = [];
    let rows = 0;
    for (let i = 0; i < SCROLLS; i++) {
      const run = await page.evaluate(steadyScroll, step);
      frames.push(...run.frames);
      rows = Math.max(rows, run.rows);
    }
    console.log(`scrolling top to bottom at ${step} px a frame, ${SCROLLS} times (frame ms): median, 90th percentile, max`);
    row("frame length", frames);
    // A frame of 60 Hz lasts 16.7 ms; one that lasts longer than 1.5 or 2.5 of them dropped one or two.
    console.log("  " + "frames longer than 25 ms / 42 ms".padEnd(46) +
                String(frames.filter((f) => f > 25).length).padStart(9) + String(frames.filter((f) => f > 42).length).padStart(9) +
                ("of " + frames.length).padStart(9));
    console.log("  " + "rows in the page at most".padEnd(46) + String(rows).padStart(9));
  }
  console.log("jumps to 50 random places (ms until the lines there are rendered): median, 90th percentile, max");
  row("jump", await page.evaluate(jumps, 50));
  const long = await page.evaluate(() => window.__long);
  console.log("  " + "long tasks (over 50 ms) while scrolling".padEnd(46) + String(long.length).padStart(9) +
              (long.length ? ms(Math.max(...long)) : ""));
  await page.close();
} finally {
  await context.close();
  await app.stop();
}
