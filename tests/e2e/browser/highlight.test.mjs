// Where the meetings page marks a search's words in a title or a transcript excerpt, in a real
// browser: at word starts as the index finds them, whatever the case or the accents, and only as
// text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bundleModule, launchPage } from "./harness.mjs";

const root = mkdtempSync(join(tmpdir(), "vantiro-highlight-"));
let browser;
let page;
let errors;

before(async () => {
  const script = await bundleModule((frontend) => ({
    entryPoints: [join(frontend, "src", "meetings", "highlight.tsx")],
    globalName: "highlight", jsx: "automatic", jsxImportSource: "preact",
  }));
  ({ browser, page, errors } = await launchPage(root));
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: script });
});

after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

// The marked parts of `text`, each in brackets.
const marked = (text, query) => page.evaluate(([t, q]) => {
  let out = "";
  let at = 0;
  for (const [s, e] of window.highlight.matchRanges(t, q)) {
    out += t.slice(at, s) + "[" + t.slice(s, e) + "]";
    at = e;
  }
  return out + t.slice(at);
}, [text, query]);

test("marks whole words that start with a searched word, without case or accents", async () => {
  const cases = [
    ["The quarterly budget is on track", "quarter", "The [quarterly] budget is on track"],
    ["Budget review: the BUDGET holds", "budget", "[Budget] review: the [BUDGET] holds"],
    ["Café crème for the équipe", "cafe equipe", "[Café] crème for the [équipe]"],
    ["Plan for the rollout", "plan roll", "[Plan] for the [rollout]"],
    ["Deploy the replan on Monday", "plan", "Deploy the re[plan] on Monday"],
    ["Tagesordnung für Müller", "MULLER", "Tagesordnung für [Müller]"],
    ["Nothing to see", "budget", "Nothing to see"],
    ["Ask about C++ and C#", "c++", "Ask about [C]++ and [C]#"],
    ["anything at all", "   ", "anything at all"],
    ["<b>not bold</b>", "bold", "<b>not [bold]</b>"],
  ];
  for (const [text, query, expected] of cases) assert.equal(await marked(text, query), expected, query);
  assert.deepEqual(errors, []);
});
