// The interface's Markdown renderer in a real browser: model text becomes HTML with nothing
// executable left in it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bundleModule, launchPage } from "./harness.mjs";

const root = mkdtempSync(join(tmpdir(), "vantiro-markdown-"));
let browser;
let page;
let errors;

before(async () => {
  const script = await bundleModule((frontend) => ({
    entryPoints: [join(frontend, "src", "ui", "markdown.tsx")],
    globalName: "markdown", jsx: "automatic", jsxImportSource: "preact",
  }));
  ({ browser, page, errors } = await launchPage(root));
  await page.setContent("<!doctype html><html><body><div id='out'></div></body></html>");
  await page.addScriptTag({ content: script });
});

after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

// Renders in the page and places the result in the document, as the Markdown component does.
const render = (text) => page.evaluate((t) => {
  const html = window.markdown.renderMarkdown(t);
  document.getElementById("out").innerHTML = html;
  return html;
}, text);

test("renders headings, lists, emphasis, tables and code", async () => {
  const html = await render("# Summary\n\n- **Budget** approved\n- `ship` on *Friday*\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  assert.match(html, /<h1[^>]*>Summary<\/h1>/);
  assert.match(html, /<li><strong>Budget<\/strong> approved<\/li>/);
  assert.match(html, /<code>ship<\/code>/);
  assert.match(html, /<em>Friday<\/em>/);
  assert.match(html, /<td>2<\/td>/);
  assert.deepEqual(errors, []);
});

test("removes scripts, handlers, frames, forms, styles and script links from model text", async () => {
  const html = await render([
    "<script>window.hit = 'script'</script>",
    "<img src=x onerror=\"window.hit = 'handler'\">",
    "[click](javascript:window.hit='link')",
    "<iframe src=\"http://127.0.0.1:9/\"></iframe>",
    "<form action=\"http://127.0.0.1:9/\"><button>go</button></form>",
    "<p style=\"position:fixed;inset:0\">cover</p>",
    "<a href=\"data:text/html,<script>1</script>\">data</a>",
    "<svg><script>window.hit = 'svg'</script></svg>",
  ].join("\n\n"));
  assert.doesNotMatch(html, /<script|onerror|javascript:|<iframe|<form|<button|style=|data:text/i);
  assert.match(html, /cover/);
  // Nothing ran while it was parsed or placed in the document.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.deepEqual(errors, []);
});

test("links open outside the interface without a handle on it", async () => {
  const html = await render("See [the notes](https://example.invalid/notes) or <a href=\"mailto:a@example.invalid\">mail</a>.");
  const links = await page.$$eval("#out a", (as) => as.map((a) => [a.getAttribute("href"), a.rel, a.target]));
  assert.deepEqual(links, [["https://example.invalid/notes", "noopener noreferrer", "_blank"],
                           ["mailto:a@example.invalid", "noopener noreferrer", "_blank"]]);
  assert.ok(html.includes("noopener"));
});

test("headings move below the level of the part that shows them, still cleaned", async () => {
  const levels = (t, from) => page.evaluate(([text, f]) => {
    const out = document.getElementById("out");
    out.innerHTML = window.markdown.renderMarkdown(text, f);
    return [...out.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => h.tagName + " " + h.textContent);
  }, [t, from]);
  const cases = [
    ["# Title\n\n## Part\n\n### Point", 3, ["H3 Title", "H4 Part", "H5 Point"]],
    ["## Summary\n\n#### Detail", 3, ["H3 Summary", "H5 Detail"]],
    ["###### Deep", 3, ["H3 Deep"]],
    ["# Top\n\n###### Deepest", 3, ["H3 Top", "H6 Deepest"]],
    ["No heading at all.", 3, []],
    ["# Kept", undefined, ["H1 Kept"]],
  ];
  for (const [text, from, expected] of cases) assert.deepEqual(await levels(text, from), expected, text);
  const html = await page.evaluate(() =>
    window.markdown.renderMarkdown("# <img src=x onerror=\"window.hit = 'heading'\"> Risky [x](javascript:alert(1))", 3));
  assert.match(html, /^<h3>/);
  assert.doesNotMatch(html, /onerror|javascript:/);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.deepEqual(errors, []);
});
