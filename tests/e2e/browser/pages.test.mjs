// Every page of the main window (the first-launch flow, the recorder, the settings and the
// not-found page) in both themes: a screenshot of each, no console error or policy violation,
// every control named and reached by keyboard, and no sideways scrolling at 200 % zoom.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { RunningApp, launchBrowser, openPage, screenshotPath } from "./harness.mjs";
import { OllamaFake } from "./ollama_fake.mjs";
import { SIZES, screenshots } from "./screens.mjs";

const ollama = new OllamaFake(["llama3.2:3b", "qwen3:0.6b"]);
const fresh = new RunningApp();
let app;
let contexts = [];

before(async () => {
  await ollama.start();
  app = new RunningApp({ env: { VANTIRO_OLLAMA_ENDPOINT: ollama.endpoint } });
  await Promise.all([app.start(), fresh.start()]);
  await app.initializeDatabase();
  contexts = await Promise.all([launchBrowser(app), launchBrowser(fresh)]);
});

after(async () => {
  await Promise.all(contexts.map((c) => c.close()));
  await Promise.all([app?.stop(), fresh.stop()]);
  await ollama.stop();
});

// The token follows a view's name in the fragment ("#summaries&token=…").
const withToken = (running, path) => {
  const token = new URL(running.bridge.info.url).hash;
  return new URL(path.includes("#") ? path + "&" + token.slice(1) : path + token, running.origin).href;
};
const openMore = (p) => p.locator("details.more-models:not([open]) > summary").first().click();

// Each page with the program it runs against and what shows that it has finished loading.
const PAGES = [
  { name: "first-launch", app: () => fresh, context: () => contexts[1], path: "/index.html",
    ready: (p) => Promise.all([
      p.getByRole("radio", { name: /^Record and transcribe meetings/ }).waitFor(),
      p.getByRole("status", { name: "Meeting library" }).filter({ hasText: /created|ready/ }).waitFor(),
    ]) },
  { name: "home", app: () => app, context: () => contexts[0], path: "/index.html",
    ready: (p) => p.getByRole("combobox", { name: "Microphone" }).locator("option", { hasText: "VirtualMic" }).waitFor({ state: "attached" }) },
  { name: "settings-recordings", app: () => app, context: () => contexts[0], path: "/settings.html#recordings",
    ready: (p) => p.getByRole("textbox", { name: "Recordings folder" }).waitFor() },
  { name: "settings-transcription", app: () => app, context: () => contexts[0], path: "/settings.html#transcription",
    ready: async (p) => {
      await openMore(p);
      await Promise.all([
        p.getByRole("listitem", { name: "Whisper Tiny", exact: true }).waitFor(),
        p.getByRole("listitem", { name: "Canary", exact: true }).waitFor(),
        p.getByRole("textbox", { name: "Words and names to recognise" }).waitFor(),
      ]);
    } },
  { name: "settings-summaries", app: () => app, context: () => contexts[0], path: "/settings.html#summaries",
    ready: async (p) => {
      await p.getByRole("combobox", { name: "Summary provider" }).selectOption({ label: "Ollama" });
      await openMore(p);
      await p.getByRole("listitem", { name: "Ollama model qwen3:0.6b" }).waitFor();
    } },
  { name: "calendar", app: () => app, context: () => contexts[0], path: "/calendar.html",
    ready: (p) => p.getByRole("link", { name: "Settings → Account" }).waitFor() },
  { name: "not-found", app: () => app, context: () => contexts[0], path: "/404.html",
    ready: (p) => Promise.all([
      p.getByRole("heading", { name: "Page not found" }).waitFor(),
      p.getByRole("navigation", { name: "Pages" }).getByRole("link", { name: "Meetings" }).waitFor(),
      p.getByRole("link", { name: "Back to the recorder" }).waitFor(),
    ]) },
];

// The focusable controls, each with the name assistive technology reads for it.
function controls() {
  const nameOf = (e) => {
    if (e.getAttribute("aria-label")) return e.getAttribute("aria-label");
    const byId = e.id ? document.querySelector(`label[for="${e.id}"]`) : null;
    const label = byId ?? e.closest("label");
    return (label ?? e).textContent.trim();
  };
  const seen = new Set();
  return [...document.querySelectorAll("a[href], button, input, select, textarea")]
    .filter((e) => !e.disabled && e.getClientRects().length > 0)
    // Of a group of radio buttons the keyboard stops at the chosen one.
    .filter((e) => e.type !== "radio" || (e.checked && !seen.has(e.name) && seen.add(e.name)))
    .map((e, i) => {
      e.dataset.control = String(i);
      return { id: String(i), name: nameOf(e) };
    });
}

for (const page of PAGES) {
  test(page.name + " page in both themes, named and reachable by keyboard, and at 200 % zoom", async () => {
    const url = withToken(page.app(), page.path);
    for (const scheme of ["light", "dark"]) {
      const { page: p, errors } = await openPage(page.context(), url, { colorScheme: scheme });
      try {
        await page.ready(p);
        for (const size of SIZES) {
          await p.setViewportSize(size);
          const file = screenshotPath("page-" + page.name + "-" + scheme + "-" + size.width + "x" + size.height + ".png");
          if (file) await p.screenshot({ path: file, fullPage: true });
        }
        await p.setViewportSize(SIZES[0]);
        if (scheme === "light") {
          const all = await p.evaluate(controls);
          assert.deepEqual(all.filter((c) => c.name === ""), [], "every control has a name");
          const reached = new Set();
          for (let i = 0; i < all.length + 2; i++) {
            await p.keyboard.press("Tab");
            const id = await p.evaluate(() => document.activeElement?.dataset.control ?? null);
            if (id !== null) reached.add(id);
          }
          assert.deepEqual(all.filter((c) => !reached.has(c.id)).map((c) => c.name), [], "not reached by Tab");
        }
        assert.deepEqual(errors, []);
      } finally {
        await p.close();
      }
    }
    // 200 % of a 1280 × 800 window is a 640 × 400 layout viewport.
    const { page: p, errors } = await openPage(page.context(), url, { viewport: { width: 640, height: 400 } });
    try {
      await page.ready(p);
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, page.name + " is " + overflow + " px wider than the window");
      const file = screenshotPath("page-" + page.name + "-zoom-200.png");
      if (file) await p.screenshot({ path: file, fullPage: true });
      assert.deepEqual(errors, []);
    } finally {
      await p.close();
    }
  });
}

// The tray's "Check for Updates" runs the page event in the main window: the page says where this
// program's updates come from.
test("the tray's update check is answered on the page", async () => {
  const { page: p, errors } = await openPage(contexts[0], withToken(app, "/meetings.html"));
  try {
    await p.getByRole("navigation", { name: "Pages" }).waitFor();
    await p.evaluate(() => window.dispatchEvent(new CustomEvent("check-updates-from-tray")));
    const notice = p.getByRole("status", { name: "Updates" });
    await notice.filter({ hasText: "updated with your system's packages" }).waitFor();
    await screenshots(p, "updates-from-tray");
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await notice.filter({ hasText: "packages" }).waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await p.close();
  }
});
