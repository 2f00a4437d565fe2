// Eight tabs of the main window's pages, each moving through every page again and again at once:
// none waits behind another's held connection, and no page logs an error or breaks its policy. A
// page that waited behind held connections waited tens of seconds, so no page may take ten. The
// goal that every page shows what it read from the program within a second (99th percentile) is
// printed beside the lone tab's own, measured first in the same run, for a quiet machine to judge:
// other work on a busy one stretches the tabs' times by more than the lone tab's.
// VL_TAB_ROUNDS sets the rounds per tab (5 here; 50 for a long run by hand), VL_TABS the tabs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, watchPolicyViolations } from "./harness.mjs";
import { LINES, saveMeeting, segments } from "./meeting_fixtures.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { VantiroService } from "./vantiro_service.mjs";

const TABS = Number(process.env.VL_TABS ?? 8);
const ROUNDS = Number(process.env.VL_TAB_ROUNDS ?? 5);

const service = new VantiroService();
const ollama = new OllamaFake(["llama3.2:3b"]);
const app = new RunningApp();
let context;

// Each page and what shows that its data is there.
const PAGES = [
  { path: "/index.html", ready: (p) => p.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" }) },
  { path: "/meetings.html", ready: (p) => p.getByRole("status", { name: "Meeting count" }).filter({ hasText: "3 meetings." }).waitFor() },
  { path: "/calendar.html", ready: (p) => p.getByRole("link", { name: "Settings → Account" }).waitFor() },
  { path: "/inbox.html", ready: (p) => p.getByRole("button", { name: "Sign in with your browser" }).waitFor() },
  { path: "/chat.html", ready: (p) => p.getByRole("button", { name: "Sign in with your browser" }).waitFor() },
  { path: "/tasks.html", ready: (p) => p.getByRole("button", { name: "Sign in with your browser" }).waitFor() },
  { path: "/time.html", ready: (p) => p.getByRole("button", { name: "Sign in with your browser" }).waitFor() },
  { path: "/settings.html#recordings", ready: (p) => p.getByRole("textbox", { name: "Recordings folder" }).waitFor() },
  { path: "/settings.html#transcription", ready: (p) => p.getByRole("listitem", { name: "Whisper Tiny", exact: true, includeHidden: true }).waitFor({ state: "attached" }) },
];

before(async () => {
  await Promise.all([service.start(), ollama.start()]);
  app.extraEnv.VANTIRO_API_BASE_URL = service.url;
  app.extraEnv.VANTIRO_OLLAMA_ENDPOINT = ollama.endpoint;
  await app.start();
  await app.initializeDatabase();
  for (const title of ["Budget review", "Design sync", "Hiring plan"]) await saveMeeting(app, title, segments(LINES));
  context = await launchBrowser(app);
  await watchPolicyViolations(context);
});

after(async () => {
  await context?.close();
  await app.stop();
  await Promise.all([service.stop(), ollama.stop()]);
});

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

test(`${TABS} tabs move through every page ${ROUNDS} times each, and none waits behind another's connections`, { timeout: Math.max(280_000, ROUNDS * 50_000) }, async () => {
  const times = [];
  const queued = [], served = [];
  const slow = [];
  const errors = [];
  const tab = async (n, rounds = ROUNDS, into = times) => {
    const page = await context.newPage();
    page.on("console", (m) => { if (m.type() === "error") errors.push(`tab ${n} ${page.url()}: ${m.text()}`); });
    page.on("pageerror", (e) => errors.push(`tab ${n}: ${e}`));
    // A refused call says which command it was and why.
    page.on("response", async (r) => {
      if (r.status() < 400 || !r.url().includes("/invoke/")) return;
      errors.push(`tab ${n} ${page.url()}: ${new URL(r.url()).pathname} ${r.status()} ${await r.text().catch(() => "")}`);
    });
    page.on("requestfinished", (r) => {
      if (!r.url().includes("/invoke/")) return;
      const t = r.timing();
      queued.push(t.requestStart);
      served.push(t.responseEnd - t.requestStart);
    });
    // The first page takes the token from its address; the tab keeps it for the others.
    await page.goto(app.origin + "/index.html" + new URL(app.bridge.info.url).hash);
    await PAGES[0].ready(page);
    for (let round = 0; round < rounds; ++round) {
      // Each tab starts its round at another page, so that all pages are open at once.
      for (let i = 0; i < PAGES.length; ++i) {
        const { path, ready } = PAGES[(i + n + round) % PAGES.length];
        const began = performance.now();
        await page.goto(app.origin + path);
        await ready(page);
        const took = performance.now() - began;
        into.push(took);
        if (into === times && took > 1000) slow.push(`tab ${n} ${path}: ${Math.round(took)} ms`);
        const violations = await page.evaluate(() => window.__violations);
        if (violations.length) errors.push(`tab ${n} ${path}: ${violations.join(", ")}`);
      }
    }
    await page.close();
  };
  const alone = [];
  await tab(0, 2, alone);
  alone.sort((a, b) => a - b);
  queued.length = served.length = 0;
  await Promise.all(Array.from({ length: TABS }, (_, n) => tab(n)));
  times.sort((a, b) => a - b);
  queued.sort((a, b) => a - b);
  served.sort((a, b) => a - b);
  const p50 = percentile(times, 50), p99 = percentile(times, 99);
  const ms = (v) => Math.round(v) + " ms";
  console.log(`${times.length} page loads in ${TABS} tabs: p50 ${ms(p50)}, p99 ${ms(p99)}, slowest ${ms(times.at(-1))}; ` +
              `one tab alone: p99 ${ms(percentile(alone, 99))}`);
  console.log(`their ${served.length} calls: waiting in the browser p50 ${ms(percentile(queued, 50))}, p99 ${ms(percentile(queued, 99))}; ` +
              `answered in p50 ${ms(percentile(served, 50))}, p99 ${ms(percentile(served, 99))}`);
  assert.deepEqual(errors, []);
  assert.ok(times.at(-1) < 10_000, `the slowest page took ${ms(times.at(-1))}; over a second:\n${slow.join("\n")}`);
});
