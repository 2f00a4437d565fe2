// What every browser test needs: the real vantiro_log started headless with temporary XDG
// folders, its bridge reached from node, and Debian's chromium driven by playwright-core with
// pages that record every console error, uncaught exception and policy violation.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

export const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync", "--disable-quic", "--no-first-run"];

// Taken once: launchBrowser points TMPDIR into an app's own folder, which goes with the app.
const TEMP = tmpdir();
// How many times longer a stall bound is in a tree built with the address checks.
const stallFactor = Number(process.env.VL_STALL_FACTOR ?? 1);

export class RunningApp {
  // `env`: further variables for the program, such as the addresses of loopback fakes.
  constructor({ env = {} } = {}) {
    this.root = mkdtempSync(join(TEMP, "vantiro-browser-"));
    this.log = "";
    this.extraEnv = env;
  }

  folder(name, mode = 0o755) {
    const path = join(this.root, name);
    mkdirSync(path, { recursive: true, mode });
    return path;
  }

  get database() { return join(this.dataDir, "meeting_minutes.sqlite"); }

  async start() {
    const binary = process.env.VL_BINARY;
    assert.ok(binary, "VL_BINARY must name the vantiro_log executable");
    const runtime = this.folder("runtime", 0o700);
    this.dataDir = this.folder("appdata");
    const home = this.folder("home");
    const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: this.folder("data"),
                  XDG_CONFIG_HOME: this.folder("config"), XDG_CACHE_HOME: this.folder("cache"),
                  XDG_MUSIC_DIR: this.folder("home/Music"), VANTIRO_DATA_DIR: this.dataDir,
                  TMPDIR: this.folder("tmp"), NO_AT_BRIDGE: "1" };
    // Headless unless the test gives it a display of its own (an Xvfb for the global shortcuts).
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    Object.assign(env, this.extraEnv);
    this.process = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    this.process.stdout.on("data", (d) => { this.log += d; });
    this.process.stderr.on("data", (d) => { this.log += d; });
    this.process.once("exit", (code, signal) => { this.log += `[harness] vantiro_log ended: code ${code}, signal ${signal}\n`; });
    this.bridge = await this.waitForBridgeFile(join(runtime, "vantiro-log", "bridge.json"), 20000 * stallFactor);
    this.origin = "http://127.0.0.1:" + this.bridge.info.port;
  }

  async waitForBridgeFile(path, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.process.exitCode !== null) throw new Error("vantiro_log exited early:\n" + this.log);
      if (existsSync(path)) {
        try {
          return { info: JSON.parse(readFileSync(path, "utf8")), mode: statSync(path).mode & 0o777 };
        } catch {
          // written through a rename, but be patient with a half-read
        }
      }
      await sleep(50);
    }
    throw new Error("no bridge file after " + timeoutMs + " ms:\n" + this.log);
  }

  // A command called from node as the main window would; resolves with { status, body }.
  async call(command, args = {}) {
    let response;
    try {
      response = await fetch(this.origin + "/invoke/" + command, {
        method: "POST",
        headers: { Authorization: "Bearer " + this.bridge.info.token, Origin: this.origin, "X-Window-Label": "main",
                   "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
    } catch (error) {
      throw new Error(command + " could not reach " + this.origin + " (" + (error.cause?.code ?? error.message) + "):\n" + this.log);
    }
    const text = await response.text();
    return { status: response.status, body: text === "" ? null : JSON.parse(text) };
  }

  // The first launch done from node as the onboarding does it: a fresh database and onboarding
  // completed, so that the pages open on their own content.
  async initializeDatabase() {
    for (const [command, args] of [["initialize_fresh_database", {}], ["complete_onboarding", { model: "gemma4:e4b" }]]) {
      const answer = await this.call(command, args);
      assert.equal(answer.status, 200, command + ": " + JSON.stringify(answer.body) + "\n" + this.log);
    }
  }

  // Resolves once the program's log matches `pattern`.
  async waitForLog(pattern, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (!pattern.test(this.log)) {
      if (Date.now() > deadline) throw new Error("the log never matched " + pattern + ":\n" + this.log);
      await sleep(50);
    }
  }

  // Runs one SQL statement on the program's database file.
  sql(statement) {
    const run = spawnSync("sqlite3", ["-bail", this.database, statement], { encoding: "utf8" });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout;
  }

  // Ends the program and starts it again over the same folders, as a restart of the desktop
  // program would find them.
  async restart() {
    // The next start must not meet this instance still running: wait for its end, killed or not.
    await endProcess(this.process);
    rmSync(join(this.root, "runtime", "vantiro-log", "bridge.json"), { force: true });
    await this.start();
  }

  async stop() {
    await endProcess(this.process);
    // Children of the browser may still be writing their last files into it. A folder that cannot
    // go is named and left: the test's own checks are done, and the rest of its clean-up must run.
    for (let attempt = 1; ; ++attempt) {
      try {
        rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        return;
      } catch (error) {
        if (attempt === 3) {
          const left = spawnSync("find", [this.root], { encoding: "utf8" }).stdout.split("\n").slice(0, 20).join("\n");
          console.error("# could not remove " + this.root + ": " + error.message + "\n" + left);
          return;
        }
        await sleep(1000);
      }
    }
  }
}

// Ends `child` with SIGTERM, or SIGKILL after 10 s. The timer is the child's own and is cleared:
// a later instance in the same slot must never receive it.
async function endProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await exited;
  clearTimeout(timer);
}

// `locale`: the reader's language and region ("en-GB"), in a profile of its own; the system's
// when absent.
export async function launchBrowser(app, { locale = null } = {}) {
  // playwright leaves its own folders in the temporary folder: keep them in ours.
  process.env.TMPDIR = app.folder("tmp");
  return chromium.launchPersistentContext(app.folder(locale ? "profile-" + locale : "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    ...(locale ? { locale } : {}),
  });
}

// Every page of the context collects its content-policy refusals in window.__violations.
export async function watchPolicyViolations(context) {
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
}

// One of the interface's modules bundled for a test page by the interface's own esbuild;
// `options(frontend)` gives the entry and the global name.
export async function bundleModule(options) {
  const frontend = process.env.VL_FRONTEND;
  assert.ok(frontend, "VL_FRONTEND must name the interface's source folder");
  const esbuild = createRequire(join(frontend, "package.json"))("esbuild");
  const bundle = await esbuild.build({ bundle: true, write: false, format: "iife", logLevel: "silent", ...options(frontend) });
  return bundle.outputFiles[0].text;
}

// A console error with the address it is about, so that a failed request names its command.
function consoleText(message) {
  const url = message.location()?.url;
  return url && message.text().startsWith("Failed to load resource") ? `${message.text()} (${new URL(url).pathname})` : message.text();
}

// A browser of its own, its folders in `root`, with one page that records every console error
// and uncaught exception.
export async function launchPage(root) {
  process.env.TMPDIR = root;
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  const page = await browser.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(consoleText(m)); });
  page.on("pageerror", (e) => errors.push(String(e)));
  return { browser, page, errors };
}

// A page that records every console error, uncaught exception and policy violation.
export async function openPage(context, url, options = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(consoleText(m)); });
  page.on("pageerror", (e) => errors.push(String(e)));
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  if (options.viewport) await page.setViewportSize(options.viewport);
  await page.goto(url);
  return { page, errors };
}

export function screenshotPath(name) {
  const folder = process.env.VL_SCREENSHOT_DIR;
  if (!folder) return null;
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

// Waits until the element of `locator` has the keyboard focus: pages move the focus after they
// have drawn, which a busy machine may put off for a while.
export async function waitForFocus(locator, what = "the focus", timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await locator.evaluate((el) => el === document.activeElement).catch(() => false))) {
    if (Date.now() > deadline) throw new Error("never focused: " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// An X server of the test's own; resolves once it accepts clients.
export async function startXvfb() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                       { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    server.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    server.once("exit", (code) => reject(new Error("Xvfb ended with " + code)));
  });
  return { server, display };
}

// The metadata.json the recorder writes for a finished recording named `name`, with `extra` keys
// over its own: what makes a folder one the program made.
export function recordingMetadata(name, extra = {}) {
  return JSON.stringify({
    version: "1.0", meeting_id: null, meeting_name: name, created_at: "2026-03-02T09:00:00+00:00",
    completed_at: "2026-03-02T10:00:00+00:00", duration_seconds: null, devices: { microphone: null, system_audio: null },
    audio_file: "audio.mp4", transcript_file: "transcripts.json", sample_rate: 48000, status: "completed", ...extra,
  }, null, 2);
}

// Runs `check`, a function that reads the page and asserts on what it read, until it passes, and
// gives back what it returned: a page draws one change over several frames, which a busy machine
// may spread out over seconds. After `timeoutMs` (a stall bound) the last failure is thrown.
export async function eventually(check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs * stallFactor;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(50);
  }
}

// How the page writes the first Friday from today, the day a model's "Friday" names.
export async function fridayAsShown(page) {
  return page.evaluate(() => {
    const day = new Date();
    day.setDate(day.getDate() + (5 - day.getDay() + 7) % 7);
    return new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(day);
  });
}
