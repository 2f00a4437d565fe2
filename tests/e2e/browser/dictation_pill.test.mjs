// The overlay page "dictation-pill" in chromium against the real program: it follows the events
// of its own window label, and draws the pill (starting, listening with the level, the running
// text and the timer, working) and the card (a result that was not pasted, an error) in both
// themes. The dictation events come from the test through the page's own event stream, and so
// does the status the page asks for; copy and dismiss also reach the real program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, screenshotPath, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const app = new RunningApp();
let context;
let page;
const errors = [];
// What the test answers: the status the page asks for, the events waiting for its next stream,
// and the commands it called.
const feed = { status: null, queued: [], streams: [], calls: [], refuse: new Set(), program: new Set() };

before(async () => {
  await app.start();
  context = await launchBrowser(app);
  // The feeds of these tests are routed event streams: the pages keep to the stream over fetch,
  // which a page falls back to when it cannot open the event socket.
  await context.addInitScript(() => {
    window.WebSocket = function () { throw new DOMException("refused", "SecurityError"); };
  });
});

after(async () => {
  await context?.close();
  await app.stop();
});

function send(event, payload) {
  feed.queued.push("event: " + event + "\ndata: " + JSON.stringify(payload) + "\n\n");
}

function setStatus(status) {
  feed.status = status;
  send("dictation-status", status);
}

const withToken = (path) => new URL(path + new URL(app.bridge.info.url).hash, app.origin).href;

test("the page asks for its own window's events and the program's status, and shows nothing while idle", async () => {
  const p = await context.newPage();
  const seen = [];
  p.on("console", (m) => { if (m.type() === "error") seen.push(m.text()); });
  p.on("pageerror", (e) => seen.push(String(e)));
  const stream = p.waitForRequest((r) => r.url().includes("/events?"));
  const status = p.waitForResponse((r) => r.url().endsWith("/invoke/dictation_status"));
  await p.goto(withToken("/dictation-pill.html"));
  const request = await stream;
  assert.equal(new URL(request.url()).searchParams.get("window"), "dictation-pill");
  assert.equal((await request.allHeaders())["x-window-label"], "dictation-pill");
  // Before any take the program answers idle; the page stays clear.
  const answer = await status;
  assert.equal(answer.status(), 200);
  assert.deepEqual(await answer.json(), { state: "idle" });
  await eventually(async () => assert.equal(await p.locator(".pill, .card").count(), 0));
  assert.deepEqual(seen, []);
  await p.close();
});

test("the pill follows a take from starting to listening to working", async () => {
  await context.route("**/events?window=dictation-pill", (route) => {
    feed.streams.push(route.request().headers()["x-window-label"]);
    const body = feed.queued.join("");
    feed.queued = [];
    return route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body });
  });
  await context.route("**/invoke/dictation_*", async (route) => {
    const name = new URL(route.request().url()).pathname.split("/").pop();
    if (name !== "dictation_status") feed.calls.push([name, route.request().postDataJSON()]);
    if (feed.program.has(name)) return route.continue();
    if (feed.refuse.has(name)) return route.fulfill({ status: 422, contentType: "application/json", body: JSON.stringify("Command " + name + " not found") });
    const body = name === "dictation_status" ? JSON.stringify(feed.status) : "null";
    return route.fulfill({ status: 200, contentType: "application/json", body });
  });
  page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(withToken("/dictation-pill.html"));

  setStatus({ state: "starting" });
  const pill = page.getByRole("group", { name: "Dictation" });
  await pill.getByRole("status").filter({ hasText: "Starting…" }).waitFor({ state: "attached" });
  await eventually(async () => assert.equal(await page.locator(".dots span").count(), 3));
  await screenshots(page, "dictation-pill-starting");

  setStatus({ state: "listening", startedAt: Date.now() - 83_000, mode: "hold", editing: false });
  const meter = page.getByRole("meter", { name: "Microphone level" });
  await page.locator(".timer").filter({ hasText: /^1:2[3-9]$/ }).waitFor();
  await eventually(async () => assert.equal(await page.locator(".words").innerText(), "Listening"));
  send("dictation-level", 0.12);
  send("dictation-partial", "so the plan for next week is to finish the import and ship the overlay");
  await page.locator(".words").filter({ hasText: "ship the overlay" }).waitFor();
  await page.waitForFunction(() => Number(document.querySelector('[role="meter"]').getAttribute("aria-valuenow")) > 50);
  await eventually(async () => assert.ok(Number(await meter.getAttribute("aria-valuenow")) <= 100));
  await screenshots(page, "dictation-pill-listening");

  // Only the newest 24 words of a long text.
  const words = Array.from({ length: 40 }, (_, i) => "word" + (i + 1));
  send("dictation-partial", words.join(" "));
  await page.locator(".words").filter({ hasText: "word40" }).waitFor();
  await eventually(async () => assert.equal(await page.locator(".words").innerText(), "… " + words.slice(16).join(" ")));

  // Transcribing: the bars lie flat and the running text stays.
  setStatus({ state: "working" });
  await pill.getByRole("status").filter({ hasText: "Transcribing…" }).waitFor({ state: "attached" });
  await page.waitForFunction(() => document.querySelector('[role="meter"]').getAttribute("aria-valuenow") === "12");
  await eventually(async () => assert.equal(await page.locator(".timer").count(), 0));
  await eventually(async () => assert.match(await page.locator(".words").innerText(), /word40$/));
  await screenshots(page, "dictation-pill-working");

  // Back to idle: nothing drawn, and the next take starts without the old words.
  setStatus({ state: "idle" });
  await pill.waitFor({ state: "detached" });
  setStatus({ state: "listening", startedAt: Date.now(), mode: "toggle", editing: false });
  await page.locator(".timer").filter({ hasText: /^0:0\d$/ }).waitFor();
  await eventually(async () => assert.equal(await page.locator(".words").innerText(), "Listening"));
  assert.ok(feed.streams.every((label) => label === "dictation-pill"));
});

test("escape on the pill cancels, and a refused cancel leaves the pill as it was", async () => {
  feed.refuse.add("dictation_cancel");
  const cancel = page.getByRole("button", { name: "Cancel dictation" });
  const answered = () => page.waitForResponse((r) => r.url().endsWith("/invoke/dictation_cancel"));
  let answer = answered();
  await cancel.click();
  assert.equal((await answer).status(), 422);
  await page.waitForFunction(() => !document.querySelector(".esc").disabled);
  await eventually(async () => assert.equal(await page.getByRole("group", { name: "Dictation" }).count(), 1));
  feed.refuse.delete("dictation_cancel");
  answer = answered();
  await cancel.click();
  assert.equal((await answer).status(), 200);
  assert.equal(feed.calls.filter(([n]) => n === "dictation_cancel").length, 2);
  setStatus({ state: "idle" });
  await page.getByRole("group", { name: "Dictation" }).waitFor({ state: "detached" });
});

test("a result that was not pasted shows a card to copy or dismiss; an error shows its message", async () => {
  const text = "Let's move the design review to Thursday at ten and invite the whole team.";
  setStatus({ state: "result", text, delivery: "copied", notice: null, transcribeMs: 412 });
  const card = page.getByRole("region", { name: "Copied to the clipboard" });
  await card.waitFor();
  await eventually(async () => assert.equal(await card.locator(".text").innerText(), text));
  await card.getByText("Paste it with Ctrl+V where you want it.").waitFor();
  await screenshots(page, "dictation-pill-result");
  await card.getByRole("button", { name: "Copy" }).click();
  await card.getByRole("button", { name: "Copied" }).waitFor();
  assert.deepEqual(feed.calls.find(([n]) => n === "dictation_copy"), ["dictation_copy", { text }]);
  feed.refuse.add("dictation_dismiss");
  await card.getByRole("button", { name: "Dismiss" }).click();
  await card.getByRole("alert").filter({ hasText: "Command dictation_dismiss not found" }).waitFor();
  feed.refuse.delete("dictation_dismiss");

  // Not typed into the window the user had left: the text waits on the clipboard.
  setStatus({ state: "result", text: "Ship it on Monday.", delivery: "manual", notice: null });
  const manual = page.getByRole("region", { name: "Ready to paste" });
  await manual.getByText("It couldn't be pasted into your window, so it's on the clipboard. Press Ctrl+V where you want it.").waitFor();
  await screenshots(page, "dictation-pill-manual");

  // Copy and dismiss answered by the program itself: with no desktop session the copy says why.
  feed.program.add("dictation_copy");
  feed.program.add("dictation_dismiss");
  const copied = page.waitForResponse((r) => r.url().endsWith("/invoke/dictation_copy"));
  await manual.getByRole("button", { name: "Copy" }).click();
  assert.equal((await copied).status(), 422);
  await manual.getByRole("alert").filter({ hasText: "The clipboard needs an X11 desktop session" }).waitFor();
  const dismissed = page.waitForResponse((r) => r.url().endsWith("/invoke/dictation_dismiss"));
  await manual.getByRole("button", { name: "Dismiss" }).click();
  assert.equal((await dismissed).status(), 200);
  assert.equal(await (await dismissed).json(), null);
  await page.waitForFunction(() => !document.querySelector('[role="alert"]'));
  feed.program.clear();

  setStatus({ state: "error", message: "No speech was heard. Check that the right microphone is chosen." });
  const failed = page.getByRole("region", { name: "Dictation didn't work" });
  await failed.getByText("No speech was heard. Check that the right microphone is chosen.").waitFor();
  await eventually(async () => assert.equal(await failed.getByRole("button", { name: "Copy" }).count(), 0));
  await screenshots(page, "dictation-pill-error");

  // At the window's own sizes, as the overlay shows them.
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 360, height: 260 });
    const file = screenshotPath("dictation-pill-error-" + scheme + "-window.png");
    if (file) await page.screenshot({ path: file });
    setStatus({ state: "listening", startedAt: Date.now() - 5000, mode: "hold", editing: false });
    send("dictation-level", 0.05);
    send("dictation-partial", "draft a reply to Anna saying the numbers look right");
    await page.setViewportSize({ width: 520, height: 190 });
    await page.locator(".words").filter({ hasText: "numbers look right" }).waitFor();
    const compact = screenshotPath("dictation-pill-listening-" + scheme + "-window.png");
    if (compact) await page.screenshot({ path: compact });
    setStatus({ state: "error", message: "No speech was heard. Check that the right microphone is chosen." });
    await failed.waitFor();
  }
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(errors.filter((t) => !/status of 422/.test(t)), []);
  // Its card would dismiss itself during the next test.
  await page.close();
});

test("a card left alone dismisses itself after 12 seconds, but not while the pointer is on it", async () => {
  const p = await context.newPage();
  await p.clock.install();
  feed.status = { state: "result", text: "Ship it on Monday.", delivery: "manual", notice: null };
  await p.goto(withToken("/dictation-pill.html"));
  const card = p.getByRole("region", { name: "Ready to paste" });
  await card.waitFor();
  const dismissed = () => feed.calls.filter(([n]) => n === "dictation_dismiss").length;
  const before = dismissed();
  await card.hover();
  await p.clock.runFor(13_000);
  assert.equal(dismissed(), before, "no dismiss while the pointer rests on the card");
  await p.mouse.move(1, 1);
  await p.clock.runFor(11_000);
  assert.equal(dismissed(), before);
  const request = p.waitForResponse((r) => r.url().endsWith("/invoke/dictation_dismiss"));
  await p.clock.runFor(2_000);
  await request;
  assert.equal(dismissed(), before + 1, "one dismiss, and none earlier");
  await p.close();
});
