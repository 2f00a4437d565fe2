// The interface in a real browser against a real, headless vantiro_log: the start page renders
// under its content-security policy, calls a command over the bridge and receives an event.
//   VL_BINARY=<build>/bin/vantiro_log node --test interface.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

const binary = process.env.VL_BINARY;
const root = mkdtempSync(join(tmpdir(), "vantiro-browser-"));
let app;
let appLog = "";
let bridge;
let context;

function folder(name, mode = 0o755) {
  const path = join(root, name);
  mkdirSync(path, { recursive: true, mode });
  return path;
}

async function waitForBridgeFile(path, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (app.exitCode !== null) throw new Error("vantiro_log exited early:\n" + appLog);
    if (existsSync(path)) {
      try {
        return { info: JSON.parse(readFileSync(path, "utf8")), mode: statSync(path).mode & 0o777 };
      } catch {
        // written through a rename, but be patient with a half-read
      }
    }
    await sleep(50);
  }
  throw new Error("no bridge file after " + timeoutMs + " ms:\n" + appLog);
}

// A page that records every console error and uncaught exception.
async function openPage(url) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  return { page, errors };
}

before(async () => {
  assert.ok(binary, "VL_BINARY must name the vantiro_log executable");
  const runtime = folder("runtime", 0o700);
  const env = { ...process.env, HOME: folder("home"), XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: folder("data"),
                XDG_CONFIG_HOME: folder("config"), XDG_CACHE_HOME: folder("cache"), TMPDIR: folder("tmp") };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  app = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stdout.on("data", (d) => { appLog += d; });
  app.stderr.on("data", (d) => { appLog += d; });
  bridge = await waitForBridgeFile(join(runtime, "vantiro-log", "bridge.json"), 20000);

  // playwright leaves its own folders in the temporary folder: keep them in ours.
  process.env.TMPDIR = join(root, "tmp");
  context = await chromium.launchPersistentContext(folder("profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  if (app && app.exitCode === null) {
    const exited = new Promise((resolve) => app.once("exit", resolve));
    app.kill("SIGTERM");
    await Promise.race([exited, sleep(5000).then(() => app.kill("SIGKILL"))]);
  }
  rmSync(root, { recursive: true, force: true });
});

test("bridge file is private and its url carries the token in the fragment only", () => {
  assert.equal(bridge.mode, 0o600);
  const url = new URL(bridge.info.url);
  assert.equal(url.origin, "http://127.0.0.1:" + bridge.info.port);
  assert.equal(url.search, "");
  assert.equal(url.hash, "#token=" + bridge.info.token);
});

test("start page renders, calls a command and follows the event stream with no policy violation", async () => {
  const { page, errors } = await openPage(bridge.info.url);
  try {
    assert.equal(await page.textContent("#app-version"), "0.23.1");
    // The token moved to session storage and left the address bar.
    assert.equal(new URL(page.url()).hash, "");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("vantiro-token")), bridge.info.token);
    // A fresh data folder has no stored onboarding status.
    await page.waitForFunction(() => document.getElementById("onboarding-status").textContent !== "Loading…");
    assert.equal(await page.textContent("#onboarding-status"), "Not started");
    await page.waitForFunction(() => document.getElementById("events-state").textContent === "Connected");
    assert.equal(await page.isHidden("#error"), true, await page.textContent("#error"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("an event a command emits reaches the page", async (t) => {
  const { page, errors } = await openPage(bridge.info.url);
  try {
    await page.waitForFunction(() => document.getElementById("events-state").textContent === "Connected");
    // The first-run path: creating the database announces itself to every window.
    const answer = await page.evaluate(() => invoke("initialize_fresh_database").then(() => "ok", (e) => e.message));
    if (answer === "Command initialize_fresh_database not found") {
      t.skip("the database commands are not bound yet");
      return;
    }
    assert.equal(answer, "ok");
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#events-list li strong")].some((e) => e.textContent === "database-initialized"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("policy blocks fetches to other loopback ports", async () => {
  const { page, errors } = await openPage(bridge.info.url);
  try {
    const outcome = await page.evaluate(() => fetch("http://localhost:9/").then(() => "fetched", () => "blocked"));
    assert.equal(outcome, "blocked");
    assert.ok(errors.some((e) => /Content Security Policy/i.test(e) && /connect-src/.test(e)), errors.join("\n"));
  } finally {
    await page.close();
  }
});

test("not-found page applies its nonce-carrying inline style", async () => {
  const { page, errors } = await openPage(new URL("/404", bridge.info.url).href);
  try {
    assert.equal(await page.textContent("h1"), "Page not found");
    assert.equal(await page.$eval("main", (m) => getComputedStyle(m).textAlign), "center");
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
