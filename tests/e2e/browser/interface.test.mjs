// The start page in a real browser against a real, headless vantiro_log: it renders under its
// content-security policy, reaches the bridge and its event stream, and stays usable by
// keyboard and at 200 % zoom.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { RunningApp, launchBrowser, openPage, screenshotPath, eventually } from "./harness.mjs";

const app = new RunningApp();
let context;

before(async () => {
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app.stop();
});

const connection = (page) => page.getByRole("status", { name: "Connection to vantiro log" });

test("bridge file is private and its url carries the token in the fragment only", () => {
  assert.equal(app.bridge.mode, 0o600);
  const url = new URL(app.bridge.info.url);
  assert.equal(url.origin, app.origin);
  assert.equal(url.search, "");
  assert.equal(url.hash, "#token=" + app.bridge.info.token);
});

test("start page renders under its policy, keeps the token out of the address and connects", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("heading", { name: "Record a meeting" }).waitFor();
    assert.equal(new URL(page.url()).hash, "");
    await eventually(async () =>
      assert.equal(await page.evaluate(() => sessionStorage.getItem("vantiro-token")), app.bridge.info.token));
    await connection(page).filter({ hasText: "Connected" }).waitFor();
    await page.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" });
    await eventually(async () => assert.equal(await page.getByRole("alert").count(), 0, "an error is shown"));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = screenshotPath("start-" + scheme + ".png");
      if (file) await page.screenshot({ path: file, fullPage: true });
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("page policy allows the bundle by its hash and no inline or evaluated script", async () => {
  const pageResponse = await fetch(app.origin + "/index.html");
  const policy = pageResponse.headers.get("content-security-policy") ?? "";
  const scriptSrc = policy.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src")) ?? "";
  assert.doesNotMatch(scriptSrc, /unsafe-inline|unsafe-eval/);
  const bundle = Buffer.from(await (await fetch(app.origin + "/index.js")).arrayBuffer());
  const hash = "'sha256-" + createHash("sha256").update(bundle).digest("base64") + "'";
  assert.ok(scriptSrc.includes(hash), scriptSrc);
  const html = await pageResponse.text();
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
});

test("a page without the token is refused by the bridge and says so in plain words", async () => {
  const { page, errors } = await openPage(context, app.origin + "/index.html");
  try {
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    const alert = page.getByRole("alert");
    await alert.filter({ hasText: "refused" }).waitFor();
    await eventually(async () => assert.match(await alert.textContent(), /vantiro log refused this window's request/));
    // The browser reports the refused calls themselves; nothing else may fail.
    assert.deepEqual(errors.filter((e) => !/status of 401/.test(e)), []);
  } finally {
    await page.close();
  }
});

test("every control is reachable by keyboard in order and named", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await page.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" });
    // This program has no speech model yet: the recorder's reminder of it comes first.
    await page.getByRole("note", { name: "Speech recognition" }).waitFor();
    const reached = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => {
        const e = document.activeElement;
        const label = e.id ? document.querySelector(`label[for="${e.id}"]`)?.textContent : null;
        return e.tagName.toLowerCase() + ": " + (label ?? e.textContent).trim();
      }));
    }
    assert.deepEqual(reached, ["a: Record", "a: Meetings", "a: Calendar", "a: Inbox", "a: Chat", "a: Tasks", "a: Time", "a: Settings", "a: Open transcription settings", "input: Meeting name",
                               "select: Microphone", "select: System audio",
                               "button: Start recording", "button: Refresh devices"]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("at 200 % zoom the page reflows without sideways scrolling", async () => {
  // 200 % of a 1280 × 800 window is a 640 × 400 layout viewport.
  const { page, errors } = await openPage(context, app.bridge.info.url, { viewport: { width: 640, height: 400 } });
  try {
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, "page is " + overflow + " px wider than the window");
    const file = screenshotPath("start-zoom-200.png");
    if (file) await page.screenshot({ path: file, fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("policy blocks fetches to other loopback ports", async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    const outcome = await page.evaluate(() => fetch("http://localhost:9/").then(() => "fetched", () => "blocked"));
    assert.equal(outcome, "blocked");
    assert.ok(errors.some((e) => /Content Security Policy/i.test(e) && /connect-src/.test(e)), errors.join("\n"));
  } finally {
    await page.close();
  }
});

test("an unknown address gets the not-found page with the usual header, which applies its nonce-carrying inline style", async () => {
  const { page, errors } = await openPage(context, new URL("/meetings/no-such-page" + new URL(app.bridge.info.url).hash, app.origin).href);
  try {
    await page.getByRole("heading", { level: 1, name: "Page not found" }).waitFor();
    await eventually(async () => assert.equal(await page.locator("h1").count(), 1));
    const pages = page.getByRole("navigation", { name: "Pages" });
    await eventually(async () => assert.deepEqual(await pages.getByRole("link").allTextContents(),
                                                  ["Record", "Meetings", "Calendar", "Inbox", "Chat", "Tasks", "Time", "Settings"]));
    await page.locator(".bar").getByText("Connected").waitFor();
    await eventually(async () => assert.equal(await page.$eval("main", (m) => getComputedStyle(m).textAlign), "center"));
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 700 }]) {
        await page.setViewportSize(size);
        const file = screenshotPath("not-found-" + scheme + "-" + size.width + "x" + size.height + ".png");
        if (file) await page.screenshot({ path: file, fullPage: true });
      }
    }
    // The browser reports the page's own 404 status; nothing else may go wrong.
    assert.deepEqual(errors.filter((e) => !/status of 404 \(Not Found\) \(\/meetings\/no-such-page\)$/.test(e)), []);
    assert.equal(errors.length, 1, errors.join("\n"));
  } finally {
    await page.close();
  }
});
