// The vantiro account in the settings, in a real browser against the real vantiro_log, the
// OpenID Connect realm and a fake of the service's API on loopback: a pasted API key refused in
// plain words and then accepted, a sign-in through the system browser (a stand-in xdg-open hands
// the address to the test, whose browser walks the realm's pages), and signing out. Every state is
// photographed in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";
import { LoginRealm, VantiroService } from "./vantiro_service.mjs";

const realm = new LoginRealm();
let api;
let app;
let context;
let openedFile;
let noBrowser;

before(async () => {
  await realm.start();
  api = new VantiroService(realm);
  await api.start();
  app = new RunningApp();
  const bin = app.folder("bin");
  openedFile = join(app.root, "opened.txt");
  // The stand-in fails as xdg-open does without a browser while the file $VL_NO_BROWSER exists.
  writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\nif [ -e \"$VL_NO_BROWSER\" ]; then echo 'xdg-open: no method available' >&2; exit 3; fi\n" +
                                       "printf '%s\\n' \"$1\" >> \"$VL_OPENED_FILE\"\n");
  chmodSync(join(bin, "xdg-open"), 0o755);
  noBrowser = join(app.root, "no-browser");
  app.extraEnv = { VANTIRO_LOGIN_BASE_URL: realm.origin, VANTIRO_API_BASE_URL: api.url, VL_OPENED_FILE: openedFile, VL_NO_BROWSER: noBrowser,
                   PATH: bin + ":" + process.env.PATH };
  await app.start();
  await app.initializeDatabase();
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  await app?.stop();
  await api?.stop();
  await realm.stop();
});

const settingsUrl = () => new URL("/settings.html" + new URL(app.bridge.info.url).hash, app.origin).href;
// A refused key is answered with 422, which the browser reports as a failed load.
const unexpected = (errors) => errors.filter((e) => !/status of 422/.test(e));

async function statusCommandBound() {
  return (await app.call("vantiro_get_status")).status === 200;
}

async function waitForOpened(timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (existsSync(openedFile)) {
      const line = readFileSync(openedFile, "utf8").split("\n").find((l) => l !== "");
      if (line) return line;
    }
    await sleep(50);
  }
  throw new Error("the browser was never opened:\n" + app.log);
}

// The person's browser: the realm's login and consent pages for `address`, then the app's
// loopback page.
async function allowInBrowser(address) {
  const browser = await context.newPage();
  await browser.goto(address);
  for (let step = 0; step < 4 && !/^http:\/\/127\.0\.0\.1:\d+\/callback/.test(browser.url()); ++step) {
    await browser.getByRole("button", { name: "Allow" }).click();
    await browser.waitForLoadState();
  }
  await browser.getByRole("heading", { name: "Signed in to vantiro" }).waitFor();
  await browser.close();
}

test("a pasted key is refused in plain words, then accepted and shown with the user's name, and signing out clears it", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const section = page.getByRole("region", { name: "vantiro account" });
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    // The app's own window offers the sign-in window; another browser does not.
    await eventually(async () => assert.equal(await section.getByRole("button", { name: "Sign in here in a window" }).count(), 0));
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: "Account" }).waitFor();
    await screenshots(page, "account-signed-out", { of: section });

    const key = section.getByRole("textbox", { name: "API key" });
    await key.fill("sk-not-a-key");
    await section.getByRole("button", { name: "Connect" }).click();
    const alert = section.getByRole("alert");
    await alert.filter({ hasText: "vantiro did not accept this API key." }).waitFor();
    assert.doesNotMatch(await alert.innerText(), /401|Unauthorized|Authentication failed/);
    await screenshots(page, "account-key-refused", { of: section });

    await key.fill("sk-vantiro-good");
    await section.getByRole("button", { name: "Connect" }).click();
    const who = section.getByRole("group", { name: "Signed-in account" });
    await who.getByText("Ada Lovelace").waitFor();
    await who.getByText("ada@example.org").waitFor();
    await section.getByRole("status", { name: "Account notice" }).filter({ hasText: "Signed in as Ada Lovelace." }).waitFor();
    await screenshots(page, "account-signed-in", { of: section });

    if (await statusCommandBound()) {
      await page.reload();
      await section.getByRole("group", { name: "Signed-in account" }).getByText("Ada Lovelace").waitFor();
    }

    await who.getByRole("button", { name: "Sign out" }).click();
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    await section.getByRole("status", { name: "Account notice" }).filter({ hasText: "Signed out of vantiro." }).waitFor();
    await eventually(async () => assert.equal(await who.count(), 0));
    await screenshots(page, "account-signed-out-again", { of: section });
    const left = unexpected(errors).filter((e) => !(/status of 422/.test(e)));
    assert.deepEqual(left, []);
  } finally {
    await page.close();
  }
});

test("signing in through the browser waits for the person, walks the realm's pages and shows the account", async () => {
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const section = page.getByRole("region", { name: "vantiro account" });
    await section.getByRole("button", { name: "Sign in with your browser" }).click();
    const waiting = section.getByRole("status", { name: "Sign-in in progress" });
    await waiting.getByText("Finish signing in in your web browser").waitFor();
    await eventually(async () =>
      assert.ok(await section.getByRole("button", { name: "Connect" }).isDisabled(), "a key cannot be sent meanwhile"));
    const address = await waitForOpened();
    assert.ok(address.startsWith(realm.base + "/protocol/openid-connect/auth?client_id=desktop"), address);
    await screenshots(page, "account-waiting-for-browser", { of: section });

    await allowInBrowser(address);

    const who = section.getByRole("group", { name: "Signed-in account" });
    await who.getByText("Ada Lovelace").waitFor({ timeout: 20000 });
    assert.equal(api.created, 1, "the sign-in became a personal access token");
    await screenshots(page, "account-signed-in-through-browser", { of: section });
    await who.getByRole("button", { name: "Sign out" }).click();
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("in the app's own window the sign-in window is offered too, and a program without one says so", async () => {
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  // The app's window is a WebKitGTK view; this headless program has no sign-in window to open.
  const session = await context.newCDPSession(page);
  await session.send("Emulation.setUserAgentOverride", {
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15",
  });
  try {
    await page.goto(settingsUrl());
    const section = page.getByRole("region", { name: "vantiro account" });
    const inWindow = section.getByRole("button", { name: "Sign in here in a window" });
    await inWindow.waitFor();
    await screenshots(page, "account-signed-out-in-app-window", { of: section });
    await inWindow.click();
    await section.getByRole("alert").filter({ hasText: "The sign-in window cannot open here. Sign in with your browser instead." }).waitFor();
    assert.equal(api.created, 1, "no token was asked for");
    await screenshots(page, "account-window-unavailable", { of: section });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});

test("without a browser the sign-in says so, offers the address to open by hand and a cancel, and stops when it says", async () => {
  writeFileSync(noBrowser, "");
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const section = page.getByRole("region", { name: "vantiro account" });
    await section.getByRole("button", { name: "Sign in with your browser" }).click();
    const waiting = section.getByRole("status", { name: "Sign-in in progress" });
    await waiting.getByText("No web browser could be opened").waitFor();
    const address = waiting.getByRole("textbox", { name: "Sign-in address" });
    await eventually(async () =>
      assert.ok((await address.inputValue()).startsWith(realm.base + "/protocol/openid-connect/auth?client_id=desktop"), await address.inputValue()));
    // The time it states is the one the program keeps, five minutes from now, written as the
    // meeting list writes a time of day.
    const stops = waiting.getByText(/^Without an answer the sign-in stops at .+\.$/);
    await stops.waitFor();
    const stated = await stops.innerText();
    const near = await page.evaluate(() => [240, 300, 360].map((s) =>
      new Intl.DateTimeFormat(undefined, { timeStyle: "short" }).format(new Date(Date.now() + s * 1000))));
    assert.ok(near.some((t) => stated === "Without an answer the sign-in stops at " + t + "."), stated + " / " + near.join(", "));
    assert.equal(await waiting.getByText(/has opened in your browser/).count(), 0);
    await waiting.getByRole("button", { name: "Copy address" }).click();
    await waiting.getByRole("status", { name: "Copy state" }).waitFor();
    await screenshots(page, "account-no-browser", { of: section });

    // Cancel ends it at once, in plain words.
    await waiting.getByRole("button", { name: "Cancel sign-in" }).click();
    await section.getByRole("alert").filter({ hasText: "The sign-in was cancelled. Nothing was changed." }).waitFor();
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    await screenshots(page, "account-no-browser-cancelled", { of: section });

    // Opened by hand, the address signs in as the browser would have.
    await section.getByRole("button", { name: "Sign in with your browser" }).click();
    await waiting.getByText("No web browser could be opened").waitFor();
    await allowInBrowser(await address.inputValue());
    const who = section.getByRole("group", { name: "Signed-in account" });
    await who.getByText("Ada Lovelace").waitFor({ timeout: 20000 });
    await who.getByRole("button", { name: "Sign out" }).click();
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    assert.deepEqual(unexpected(errors), []);
  } finally {
    rmSync(noBrowser, { force: true });
    await page.close();
  }
});

// It ends the program, which the next test starts again. Quitting while the browser sign-in waits ends vantiro log at once,
// and the page still open in the browser says in plain words why the sign-in stopped.
test("quitting while the browser sign-in waits ends the program at once and the page says why", async () => {
  const { page } = await openPage(context, settingsUrl());
  try {
    const section = page.getByRole("region", { name: "vantiro account" });
    rmSync(openedFile, { force: true });
    await section.getByRole("button", { name: "Sign in with your browser" }).click();
    await section.getByRole("status", { name: "Sign-in in progress" }).getByText("Finish signing in in your web browser").waitFor();
    await waitForOpened();

    const child = app.process;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    const quit = Date.now();
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    await exited;
    clearTimeout(timer);
    const took = Date.now() - quit;
    console.log("# quit with the browser sign-in waiting: " + took + " ms");
    assert.ok(took < 5000, "the program took " + took + " ms to end:\n" + app.log);
    assert.equal(child.signalCode, null, "ended by itself, not killed");

    await section.getByRole("alert").filter({ hasText: "vantiro log was closed before the sign-in finished." }).waitFor();
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    await screenshots(page, "account-sign-in-ended-by-quit", { of: section });
  } finally {
    await page.close();
  }
});

// A port on 127.0.0.1 that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("a sign-in server that cannot be reached is said at once, with no browser opened and no wait", async () => {
  app.extraEnv = { ...app.extraEnv, VANTIRO_LOGIN_BASE_URL: "http://127.0.0.1:" + await closedPort() };
  await app.restart();
  rmSync(openedFile, { force: true });
  const { page, errors } = await openPage(context, settingsUrl());
  try {
    const section = page.getByRole("region", { name: "vantiro account" });
    await section.getByRole("button", { name: "Sign in with your browser" }).click();
    // Well inside the five minutes the sign-in would otherwise wait.
    await section.getByRole("alert").filter({ hasText: "vantiro's sign-in server cannot be reached. Check your internet connection and try again." })
      .waitFor({ timeout: 60000 });
    await section.getByRole("button", { name: "Sign in with your browser" }).waitFor();
    assert.equal(await section.getByRole("status", { name: "Sign-in in progress" }).count(), 0);
    assert.equal(existsSync(openedFile), false, "no browser was opened");
    await screenshots(page, "account-login-unreachable", { of: section });
    assert.deepEqual(unexpected(errors), []);
  } finally {
    await page.close();
  }
});
