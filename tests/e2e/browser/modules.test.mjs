// The four pages that host the embedded modules, in a real browser against the real program. The
// module commands the pages send are recorded on their way to the bridge; where a test needs an
// answer the program cannot give without a window (a shown module, badges, the web sign-in), the
// route gives it in the bridge's own wire format (200 with JSON, 422 with the error text as a JSON
// string). Signed out each page offers the account's sign-in; signed in it reserves its area and
// keeps the module's bounds as the window changes; the header shows the inbox's unread count.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";
import { API_KEY, USER_ID, VantiroService } from "./vantiro_service.mjs";

const PAGES = [
  { path: "/inbox.html", module: "inbox", link: "Inbox", title: "Inbox" },
  { path: "/chat.html", module: "chat", link: "Chat", title: "Team Chat" },
  { path: "/tasks.html", module: "calendar", link: "Tasks", title: "Tasks" },
  { path: "/time.html", module: "time", link: "Time", title: "Time" },
];
const START_BADGES = { inbox: 0, chat: 0, inboxAvailable: null, chatAvailable: null, timeAvailable: null,
                       calendarAvailable: null, needsWebLogin: false };

const service = new VantiroService();
const app = new RunningApp();
let context;
// Every module command a page sent: { command, args }.
let sent = [];
// Answers given in place of the program's: command -> { status, body } or a function of the arguments.
let answers = {};

before(async () => {
  await service.start();
  app.extraEnv.VANTIRO_API_BASE_URL = service.url;
  // Signed in from the start: the program's own inbox poll (every 30 s) sends the pages its badges
  // once before any page opens, and after that finds nothing new that would replace the answers
  // given below.
  signIn();
  await app.start();
  await app.initializeDatabase();
  await until(async () => (await app.call("vantiro_module_badges")).body.inboxAvailable !== null, "the program's inbox poll");
  context = await launchBrowser(app);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  await context.route(/\/invoke\/(vantiro_module_[a-z_]+|vantiro_modules_prewarm|vantiro_web_sign_in)$/, async (route) => {
    const command = new URL(route.request().url()).pathname.split("/").pop();
    const args = JSON.parse(route.request().postData() || "{}");
    sent.push({ command, args });
    const answer = typeof answers[command] === "function" ? answers[command](args) : answers[command];
    if (answer === undefined) return route.continue();
    return route.fulfill({ status: answer.status ?? 200, contentType: "application/json", body: JSON.stringify(answer.body ?? null) });
  });
});

after(async () => {
  await context?.close();
  await app.stop();
  await service.stop();
});

beforeEach(() => {
  sent = [];
  answers = { vantiro_module_badges: { body: START_BADGES }, vantiro_module_set_theme: { body: null },
              vantiro_module_set_bounds: { body: null }, vantiro_module_hide_all: { body: null } };
});

const pageUrl = (path) => app.origin + path + "#token=" + app.bridge.info.token;
const credentials = () => join(app.folder("appdata"), "vantiro_credentials.json");
const signIn = () => writeFileSync(credentials(), JSON.stringify({ api_key: API_KEY, user_id: USER_ID }));
const signOut = () => rmSync(credentials(), { force: true });
const sentOf = (command) => sent.filter((s) => s.command === command);

async function until(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("never happened: " + what + "\nsent: " + JSON.stringify(sent) + "\n" + app.log);
    await sleep(50);
  }
}

// The bounds the module was last given, by a show or a move.
const lastBounds = (module) =>
  sent.filter((s) => (s.command === "vantiro_module_show" || s.command === "vantiro_module_set_bounds") && s.args.module === module)
    .at(-1)?.args.bounds;
const sameBounds = async (page, module) => JSON.stringify(lastBounds(module)) === JSON.stringify(await areaBounds(page));

// The area's place on the page as the page itself measures it.
const areaBounds = (page) => page.evaluate(() => {
  const r = document.querySelector(".module-area").getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height, viewportHeight: window.innerHeight };
});

test("signed out, each page offers the account's sign-in and opens no module", async () => {
  signOut();
  for (const p of PAGES) {
    const { page, errors } = await openPage(context, pageUrl(p.path));
    try {
      await page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
      await page.getByRole("textbox", { name: "API key" }).waitFor();
      // Outside the app's own window the page says where the module itself shows.
      await page.getByRole("note").filter({ hasText: "itself shows only in the vantiro log window on your desktop" }).waitFor();
      await eventually(async () => assert.equal(await page.getByRole("heading", { name: p.title, exact: true }).count(), 1));
      const current = page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: p.link });
      await eventually(async () => assert.equal(await current.getAttribute("aria-current"), "page"));
      if (p.module === "inbox") await screenshots(page, "module-signed-out");
      // 200 % of a 1280 × 800 window.
      await page.setViewportSize({ width: 640, height: 400 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, p.path + " is " + overflow + " px wider than the window at 200 %");
      await page.getByRole("button", { name: "Sign in with your browser" }).scrollIntoViewIfNeeded();
      await eventually(async () =>
        assert.ok(await page.getByRole("button", { name: "Sign in with your browser" }).isVisible(), "the sign-in can be reached at 200 %"));
      assert.deepEqual(sentOf("vantiro_module_show"), [], p.path);
      assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
});

test("signed in, each page shows its module at its area's bounds and follows every resize", async () => {
  signIn();
  answers.vantiro_module_show = { status: 422, body: "Embedded pages need a display" };
  for (const p of PAGES) {
    sent = [];
    const { page, errors } = await openPage(context, pageUrl(p.path), { viewport: { width: 1280, height: 800 } });
    try {
      await until(() => sentOf("vantiro_module_show").length === 1, p.path + " shows its module");
      const shown = sentOf("vantiro_module_show")[0].args;
      assert.equal(shown.module, p.module);
      await until(() => sameBounds(page, p.module), p.path + " gives its area's bounds");
      assert.equal(shown.bounds.viewportHeight, 800);
      assert.ok(shown.bounds.y > 0 && shown.bounds.width === 1280 && shown.bounds.height > 600, JSON.stringify(shown.bounds));
      // The back end's answer shows inside the area.
      const area = page.getByRole("region", { name: p.title });
      await area.getByText("Embedded pages need a display").waitFor();
      await eventually(() => assert.deepEqual(sentOf("vantiro_module_set_theme").map((s) => s.args), [{ dark: false }]));

      await page.setViewportSize({ width: 900, height: 700 });
      await until(async () => lastBounds(p.module).width === 900 && await sameBounds(page, p.module), p.path + " sends its new bounds");
      const resized = lastBounds(p.module);
      assert.equal(resized.width, 900);
      assert.equal(resized.viewportHeight, 700);
      assert.equal(sentOf("vantiro_module_show").length, 1, "a resize only moves the module");

      await page.emulateMedia({ colorScheme: "dark" });
      await until(() => sentOf("vantiro_module_set_theme").at(-1)?.args.dark === true, "the dark theme is passed on");
      await page.emulateMedia({ colorScheme: "light" });
      await page.setViewportSize({ width: 1280, height: 800 });
      await screenshots(page, "module-" + p.module + "-no-display");
      // Screenshots change the size and theme: the module followed each change.
      await eventually(() => assert.ok(sentOf("vantiro_module_set_bounds").length >= 2));
      assert.deepEqual(await page.evaluate(() => window.__violations), [], "policy violations");
      assert.deepEqual(errors.filter((e) => !e.includes("/invoke/vantiro_module_show")), []);
    } finally {
      await page.close();
    }
  }
});

test("a dialog hides the modules and its closing shows them again; leaving the page hides them", async () => {
  signIn();
  answers.vantiro_module_show = { body: null };
  const { page, errors } = await openPage(context, pageUrl("/chat.html"));
  try {
    await until(() => sentOf("vantiro_module_show").length === 1, "the chat is shown");
    await page.getByText("Opening team chat").waitFor();
    await page.evaluate(() => {
      const d = document.createElement("dialog");
      d.textContent = "A question";
      document.body.append(d);
      d.showModal();
    });
    await until(() => sentOf("vantiro_module_hide_all").length === 1, "the dialog hides the modules");
    await page.evaluate(() => document.querySelector("dialog").close());
    await until(() => sentOf("vantiro_module_show").length === 2, "the closed dialog shows the module again");
    assert.equal(sentOf("vantiro_module_show")[1].args.module, "chat");

    await page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Meetings" }).click();
    await page.waitForURL(/\/meetings\.html/);
    await eventually(() => assert.equal(sentOf("vantiro_module_hide_all").length, 2, "the modules were hidden before the page was left"));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test("a module the workspace lacks says so in its area; the program's own answer shows as it stands", async () => {
  signIn();
  answers.vantiro_module_show = { status: 422, body: "unavailable: Time is not enabled for your vantiro workspace." };
  let { page, errors } = await openPage(context, pageUrl("/time.html"));
  try {
    const area = page.getByRole("region", { name: "Time" });
    await area.getByRole("heading", { name: "Not part of your workspace" }).waitFor();
    await area.getByText("Time is not enabled for your vantiro workspace.", { exact: true }).waitFor();
    await screenshots(page, "module-unavailable");
    assert.deepEqual(errors.filter((e) => !e.includes("/invoke/vantiro_module_show")), []);
  } finally {
    await page.close();
  }
  // What the running program answers itself, without a window.
  delete answers.vantiro_module_show;
  const own = await app.call("vantiro_module_show", { module: "inbox", bounds: { x: 0, y: 56, width: 800, height: 600 } });
  assert.equal(own.status, 422, JSON.stringify(own));
  ({ page, errors } = await openPage(context, pageUrl("/inbox.html")));
  try {
    await page.getByRole("region", { name: "Inbox" }).getByText(own.body, { exact: true }).waitFor();
    await page.getByRole("region", { name: "Inbox" }).getByRole("heading", { name: "Inbox needs the vantiro log window" }).waitFor();
    await screenshots(page, "module-needs-window");
  } finally {
    await page.close();
  }
});

test("the header shows the inbox's unread count on every page", async () => {
  signIn();
  answers.vantiro_module_badges = { body: { ...START_BADGES, inbox: 3, chat: 2 } };
  for (const path of ["/index.html", "/calendar.html", "/inbox.html"]) {
    const { page } = await openPage(context, pageUrl(path));
    try {
      const inbox = page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: /^Inbox/ });
      // The count as shown, not the text read out beside it, which may come first.
      await until(async () => /Inbox\s*3/.test(await inbox.innerText()), path + " shows the count");
      await eventually(async () =>
        assert.equal(await page.getByText(", 3 unread in the inbox").count(), 1, "read out with its meaning"));
      // The inbox's and the chat's together ahead of the title, as the window and a tab show it.
      await until(async () => /^\(5\) .*vantiro log$/.test(await page.title()), path + " names the count in its title");
      if (path === "/inbox.html") await screenshots(page, "module-header-badge");
      // The start page loads the modules in the background, signed in.
      if (path === "/index.html") await until(() => sentOf("vantiro_modules_prewarm").length === 1, "the modules are preloaded");
    } finally {
      await page.close();
    }
  }
  answers.vantiro_module_badges = { body: START_BADGES };
  const { page } = await openPage(context, pageUrl("/index.html"));
  try {
    await page.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Inbox" }).waitFor();
    await until(() => sentOf("vantiro_module_badges").length >= 4, "the badges are read");
    assert.equal(await page.locator(".unread-badge").count(), 0, "no badge without unread messages");
    assert.equal(await page.title(), "vantiro log", "nor a count in the title");
  } finally {
    await page.close();
  }
});

test("pages that lost their web sign-in ask for it; a cancelled sign-in says nothing, a failed one says why", async () => {
  signIn();
  answers.vantiro_module_badges = { body: { ...START_BADGES, needsWebLogin: true } };
  let outcome = { status: 422, body: "Sign-in was cancelled" };
  answers.vantiro_web_sign_in = () => outcome;
  const { page, errors } = await openPage(context, pageUrl("/inbox.html"));
  try {
    const button = page.getByRole("button", { name: "Sign in to vantiro", exact: true });
    // What the page showed when the button could not be pressed, for a failure that says why.
    const press = async () => {
      try {
        await button.click({ timeout: 30000 });
      } catch (error) {
        const shown = await page.locator("body").innerText().catch(() => "(no page)");
        throw new Error(error.message + "\npage:\n" + shown + "\nsent: " + JSON.stringify(sent) + "\n" + app.log.slice(-4000));
      }
    };
    await button.waitFor();
    assert.deepEqual(sentOf("vantiro_module_show"), [], "no module lies over the prompt");
    await screenshots(page, "module-web-sign-in");
    await press();
    await until(() => sentOf("vantiro_web_sign_in").length === 1, "the web sign-in is asked for");
    await until(async () => !(await button.isDisabled()), "the button is free again");
    assert.equal(await page.getByRole("alert").count(), 0, "a cancelled sign-in is no error");

    outcome = { status: 422, body: "Sign-in timed out" };
    await press();
    await page.getByRole("alert").getByText("Sign-in timed out").waitFor();
    assert.deepEqual(errors.filter((e) => !e.includes("/invoke/vantiro_web_sign_in")), []);
  } finally {
    await page.close();
  }
});
