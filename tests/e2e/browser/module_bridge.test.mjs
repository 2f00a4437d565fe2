// The two scripts that go into every embedded module page, in a real browser: the page API and
// its freeze, the queues a drain empties, the title signals, the dark style sheet and the Team
// Chat sign-in guard. Pages come from two loopback servers: 127.0.0.1 plays the web application,
// 127.0.0.2 any other host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS, screenshotPath, eventually } from "./harness.mjs";

const scripts = join(process.env.VL_FRONTEND, "..", "src", "modules", "scripts");
const bridgeScript = readFileSync(join(scripts, "bridge.js"), "utf8");
const shellSource = readFileSync(join(scripts, "shell.js"), "utf8");
const APP_HOST = "127.0.0.1";
const OTHER_HOST = "127.0.0.2";

// As the desktop fills it in for a module view.
const shellScript = (dark, modulePath) => shellSource
  .replaceAll("__DARK__", String(dark))
  .replaceAll("__MODULE_PATH__", modulePath)
  .replaceAll("__WEB_APP_HOST__", JSON.stringify(APP_HOST));

// Keeps every title the page is given, in order, so that a 50 ms signal cannot be missed.
const titleRecorder = `(() => {
  const own = Object.getOwnPropertyDescriptor(Document.prototype, "title");
  window.__titles = [];
  Object.defineProperty(document, "title", {
    get() { return own.get.call(this); },
    set(v) { window.__titles.push(String(v)); own.set.call(this, v); },
  });
})();`;

// A page of `count` elements; "?late=n" adds n more when the page's button is pressed.
function page(url) {
  const count = Number(url.searchParams.get("count") ?? 200);
  const items = Array.from({ length: count }, (_, i) => `<span>${i}</span>`).join("");
  return `<!doctype html><html><head><meta charset="utf-8"><title>Module page</title></head><body>
<div id="cards">
  <div id="card" class="bg-white p-4">card</div>
  <div id="own" class="bg-white dark:bg-slate-600">own dark variant</div>
  <div id="muted" class="bg-gray-100 text-gray-500">muted</div>
  <div id="strong" class="text-slate-900 border border-zinc-200">strong</div>
  <button id="hover" class="hover:bg-white">hover</button>
</div>
<div id="items">${items}</div>
</body></html>`;
}

const servers = [];
let appOrigin;
let otherOrigin;
let browser;
let root;

async function serve(host) {
  const server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(page(new URL(req.url, `http://${host}`)));
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  servers.push(server);
  return `http://${host}:${server.address().port}`;
}

before(async () => {
  appOrigin = await serve(APP_HOST);
  otherOrigin = await serve(OTHER_HOST);
  root = mkdtempSync(join(tmpdir(), "vantiro-module-bridge-"));
  process.env.TMPDIR = root;
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  for (const server of servers) server.close();
  rmSync(root, { recursive: true, force: true });
});

// A module view: the recorder, then the bridge script, then the page script, before the page's own.
async function modulePage(url, { dark = false, modulePath = "/team-chat" } = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  await context.addInitScript(titleRecorder);
  await context.addInitScript(bridgeScript);
  await context.addInitScript(shellScript(dark, modulePath));
  const p = await context.newPage();
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e)));
  p.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await p.goto(url);
  return { page: p, context, errors };
}

const drain = (p) => p.evaluate(() => window.__vantiroDesktop ? window.__vantiroDesktop.drain() : null);

test("the page cannot replace or change either bridge object", async () => {
  const { page: p, context, errors } = await modulePage(`${appOrigin}/team-chat`);
  const outcome = await p.evaluate(() => {
    const tries = [];
    const attempt = (name, fn) => { try { fn(); tries.push(`${name}: no error`); } catch (_) { tries.push(`${name}: refused`); } };
    const bridge = window.vantiroDesktop;
    const queue = window.__vantiroDesktop;
    attempt("replace", () => { window.vantiroDesktop = { version: 2 }; });
    attempt("replace queue", () => { window.__vantiroDesktop = { drain: () => ({}) }; });
    attempt("set version", () => { window.vantiroDesktop.version = 2; });
    attempt("set startNotes", () => { window.vantiroDesktop.startNotes = () => {}; });
    attempt("set reportApps", () => { window.vantiroDesktop.reportApps = () => {}; });
    attempt("set drain", () => { window.__vantiroDesktop.drain = () => ({}); });
    attempt("delete", () => { delete window.vantiroDesktop; });
    attempt("redefine", () => { Object.defineProperty(window, "vantiroDesktop", { value: {} }); });
    attempt("redefine queue", () => { Object.defineProperty(window, "__vantiroDesktop", { get: () => ({}) }); });
    attempt("redefine drain", () => { Object.defineProperty(window.__vantiroDesktop, "drain", { value: () => ({}) }); });
    return {
      same: window.vantiroDesktop === bridge && window.__vantiroDesktop === queue,
      version: window.vantiroDesktop.version,
      frozen: Object.isFrozen(window.vantiroDesktop) && Object.isFrozen(window.__vantiroDesktop),
      own: Object.keys(window.vantiroDesktop).sort(),
      tries,
    };
  });
  assert.equal(outcome.same, true);
  assert.equal(outcome.version, 1);
  assert.equal(outcome.frozen, true);
  assert.deepEqual(outcome.own, ["reportApps", "startNotes", "version"]);
  // Sloppy-mode assignments fail quietly; redefinitions throw.
  for (const name of ["redefine", "redefine queue", "redefine drain"]) assert.ok(outcome.tries.includes(`${name}: refused`), name);
  assert.deepEqual(errors, []);
  await context.close();
});

test("calls and notifications wait in queues that one drain empties", async () => {
  const { page: p, context, errors } = await modulePage(`${appOrigin}/team-chat/room/4`);
  await p.evaluate(() => {
    window.vantiroDesktop.startNotes();
    window.vantiroDesktop.startNotes({ title: "Standup", attendeeNames: ["Ann"] });
    window.vantiroDesktop.reportApps({ teamChat: true, inbox: false, time: true });
    const circular = {};
    circular.self = circular;
    window.vantiroDesktop.startNotes(circular);
    window.vantiroDesktop.startNotes({ big: 1n });
    new Notification("Ann", { body: "Hi", tag: "t" });
    new Notification();
    new Notification(7, null);
  });
  const first = await drain(p);
  assert.deepEqual(first, {
    notifications: [{ title: "Ann", body: "Hi" }, { title: "", body: "" }, { title: "7", body: "" }],
    calls: [
      { action: "startNotes", data: {} },
      { action: "startNotes", data: { title: "Standup", attendeeNames: ["Ann"] } },
      { action: "reportApps", data: { teamChat: true, inbox: false, time: true } },
    ],
    host: APP_HOST,
    path: "/team-chat/room/4",
  });
  assert.deepEqual(await drain(p), { notifications: [], calls: [], host: APP_HOST, path: "/team-chat/room/4" });

  const permission = await p.evaluate(async () => {
    let called = null;
    const answer = await Notification.requestPermission((v) => { called = v; });
    const n = new Notification("x");
    n.close();
    return { permission: Notification.permission, answer, called, isTarget: n instanceof EventTarget, onclick: n.onclick };
  });
  assert.deepEqual(permission, { permission: "granted", answer: "granted", called: "granted", isTarget: true, onclick: null });
  assert.deepEqual(errors, []);
  await context.close();
});

test("a call flashes the bridge signal in the title and puts the title back", async () => {
  const { page: p, context } = await modulePage(`${appOrigin}/team-chat`);
  // The page's own ready signal comes first, once it has rendered: the signals below are the calls'.
  await p.waitForFunction(() => window.__titles.includes("vantiro-desktop:ready"));
  await p.evaluate(() => { document.title = "Team Chat"; window.__titles = []; });
  const during = await p.evaluate(() => { window.vantiroDesktop.reportApps({}); return document.title; });
  assert.equal(during, "vantiro-desktop:bridge");
  await p.waitForFunction(() => document.title === "Team Chat");
  // A value that cannot be sent gives no signal.
  await p.evaluate(() => { window.__titles = []; const c = {}; c.c = c; window.vantiroDesktop.startNotes(c); });
  assert.deepEqual(await p.evaluate(() => window.__titles), []);
  // Notifications give none either.
  await p.evaluate(() => { new Notification("quiet"); });
  assert.deepEqual(await p.evaluate(() => window.__titles), []);
  await context.close();
});

test("a rendered module page signals ready once, only after it has rendered", async () => {
  const { page: p, context, errors } = await modulePage(`${appOrigin}/team-chat?count=20`);
  await p.evaluate(() => {
    window.__titles.push("grown");
    const items = document.getElementById("items");
    for (let i = 0; i < 200; i++) items.appendChild(document.createElement("i"));
  });
  await p.waitForFunction(() => window.__titles.includes("vantiro-desktop:ready"));
  await p.waitForFunction(() => document.title === "Module page");
  const titles = await p.evaluate(() => window.__titles);
  assert.ok(titles.indexOf("grown") < titles.indexOf("vantiro-desktop:ready"), titles.join(", "));
  assert.equal(titles.filter((t) => t === "vantiro-desktop:ready").length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a page outside the module's path is not ready until it reaches it", async () => {
  const { page: p, context } = await modulePage(`${appOrigin}/settings`, { modulePath: "/projects" });
  await p.evaluate(() => { window.__titles.push("moved"); history.pushState({}, "", "/projects/12"); });
  await p.waitForFunction(() => window.__titles.includes("vantiro-desktop:ready"));
  const titles = await p.evaluate(() => window.__titles);
  assert.ok(titles.indexOf("moved") < titles.indexOf("vantiro-desktop:ready"), titles.join(", "));
  await context.close();
});

test("a redirect to the dashboard signals unavailable once and stops the readiness timer", async () => {
  const { page: p, context } = await modulePage(`${appOrigin}/team-chat?count=20`);
  const result = await p.evaluate(() => {
    const returned = history.pushState({ a: 1 }, "", "/dashboard/");
    const first = document.title;
    history.replaceState({}, "", "/");
    return { returned, first, state: history.state };
  });
  assert.deepEqual(result, { returned: undefined, first: "vantiro-desktop:unavailable", state: {} });
  await p.evaluate(() => {
    history.pushState({}, "", "/team-chat");
    const items = document.getElementById("items");
    for (let i = 0; i < 200; i++) items.appendChild(document.createElement("i"));
    history.back();
  });
  await p.waitForFunction(() => location.pathname === "/");
  // The page is rendered and on the module path again, but after a refusal nothing more is sent.
  await p.evaluate(() => history.pushState({}, "", "/team-chat/1"));
  await p.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const titles = await p.evaluate(() => window.__titles.filter((t) => t.startsWith("vantiro-desktop:")));
  assert.deepEqual(titles, ["vantiro-desktop:unavailable"]);
  for (const path of ["/home", "//", "/dashboard", "/home/"]) {
    const { page: q, context: c } = await modulePage(`${appOrigin}/team-chat?count=1`);
    await q.evaluate((to) => history.pushState({}, "", location.origin + to), path);
    // The signal's title, whether or not its 50 ms have already given the page's own title back.
    await eventually(async () =>
      assert.deepEqual(await q.evaluate(() => window.__titles.filter((t) => t !== "Module page")), ["vantiro-desktop:unavailable"], path));
    await c.close();
  }
  const { page: r, context: rc } = await modulePage(`${appOrigin}/team-chat?count=1`);
  await r.evaluate(() => history.pushState({}, "", "/homepage"));
  assert.deepEqual(await r.evaluate(() => window.__titles), []);
  await rc.close();
  await context.close();
});

test("the dark style sheet restyles light utility classes but not elements with their own dark variant", async () => {
  const { page: p, context, errors } = await modulePage(`${appOrigin}/conversations`, { dark: true, modulePath: "/conversations" });
  const styles = () => p.evaluate(() => {
    const bg = (id) => getComputedStyle(document.getElementById(id)).backgroundColor;
    const fg = (id) => getComputedStyle(document.getElementById(id)).color;
    return {
      dark: document.documentElement.classList.contains("dark"),
      sheets: document.querySelectorAll("#vantiro-desktop-shell").length,
      body: getComputedStyle(document.body).backgroundColor,
      card: bg("card"), own: bg("own"), muted: bg("muted"), mutedText: fg("muted"), strong: fg("strong"),
      border: getComputedStyle(document.getElementById("strong")).borderTopColor,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      slate900: getComputedStyle(document.documentElement).getPropertyValue("--color-slate-900").trim(),
    };
  });
  const dark = await styles();
  assert.deepEqual(dark, {
    dark: true, sheets: 1,
    body: "rgb(18, 20, 23)",       // 220 12% 8%
    card: "rgb(25, 27, 31)",       // 220 11% 11%
    own: "rgba(0, 0, 0, 0)",       // left to its own dark variant (which this page does not style)
    muted: "rgb(39, 42, 47)",      // 220 9% 17%
    mutedText: "rgb(158, 163, 174)",  // 220 9% 65%
    strong: "rgb(249, 250, 251)",  // 210 20% 98%
    border: "rgb(44, 47, 53)",     // 220 9% 19%
    scheme: "dark",
    slate900: "hsl(220 12% 9%)",
  });
  await p.hover("#hover");
  await eventually(async () =>
    assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById("hover")).backgroundColor), "rgb(46, 49, 56)"));  // 220 9% 20%
  const shot = screenshotPath("module-page-dark.png");
  if (shot) await p.screenshot({ path: shot });

  // The drain's theme call switches it off and on again.
  await p.evaluate(() => window.__vantiroSetTheme(false));
  const light = await styles();
  assert.equal(light.dark, false);
  assert.equal(light.card, "rgba(0, 0, 0, 0)");
  assert.equal(light.body, "rgba(0, 0, 0, 0)");
  await p.evaluate(() => window.__vantiroSetTheme(1));
  await eventually(async () => assert.equal((await styles()).card, "rgb(25, 27, 31)"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("pages on other hosts keep the bridge but get no page script", async () => {
  const { page: p, context, errors } = await modulePage(`${otherOrigin}/team-chat`, { dark: true });
  const seen = await p.evaluate(() => ({
    theme: typeof window.__vantiroSetTheme,
    sheet: !!document.getElementById("vantiro-desktop-shell"),
    dark: document.documentElement.classList.contains("dark"),
    bridge: window.vantiroDesktop?.version,
  }));
  assert.deepEqual(seen, { theme: "undefined", sheet: false, dark: false, bridge: 1 });
  await p.evaluate(() => { window.vantiroDesktop.startNotes({ title: "x" }); });
  const drained = await p.evaluate(() => window.__vantiroSetTheme && window.__vantiroSetTheme(true), null)
    .then(() => drain(p));
  assert.equal(drained.host, OTHER_HOST);
  assert.equal(drained.calls.length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("Team Chat's own sign-in is retried at most twice per tab", async () => {
  const { page: p, context } = await modulePage(`${appOrigin}/team-chat`);
  const rounds = [];
  for (let i = 0; i < 3; i++) {
    await p.evaluate(() => sessionStorage.setItem("vantiro-teamchat-oidc-attempted", "1"));
    await p.reload();
    rounds.push(await p.evaluate(() => [sessionStorage.getItem("vantiro-teamchat-oidc-attempted"),
                                        sessionStorage.getItem("vantiro-desktop-chat-relogin")]));
  }
  assert.deepEqual(rounds, [[null, "1"], [null, "2"], ["1", "2"]]);
  await context.close();

  // Other modules leave the marker alone.
  const other = await modulePage(`${appOrigin}/calendar`, { modulePath: "/calendar" });
  await other.page.evaluate(() => sessionStorage.setItem("vantiro-teamchat-oidc-attempted", "1"));
  await other.page.reload();
  await eventually(async () =>
    assert.equal(await other.page.evaluate(() => sessionStorage.getItem("vantiro-teamchat-oidc-attempted")), "1"));
  await other.context.close();
});
