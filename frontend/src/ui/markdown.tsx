// Markdown written by a model (summaries, answers) shown as HTML: parsed by marked, then
// cleaned by DOMPurify so that no script, handler, frame, form or style from the text reaches
// the page.
import DOMPurify from "dompurify";
import { Marked } from "marked";

const parser = new Marked({ gfm: true, breaks: false, async: false });

const purifier = DOMPurify(window);
purifier.addHook("afterSanitizeAttributes", (node) => {
  // Links leave the interface; they never get a handle on it.
  if (node.tagName === "A") {
    node.setAttribute("rel", "noopener noreferrer");
    node.setAttribute("target", "_blank");
  }
});

const CLEAN = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
  FORBID_ATTR: ["style"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

// `headingsFrom`: the level the text's highest heading is given, so that the text's headings sit
// below the heading of the part of the page that shows it; the others keep their distance to it.
export function renderMarkdown(text: string, headingsFrom?: number): string {
  const html = parser.parse(text) as string;
  if (headingsFrom === undefined) return purifier.sanitize(html, CLEAN);
  const clean = purifier.sanitize(html, { ...CLEAN, RETURN_DOM_FRAGMENT: true });
  if (!clean) return "";
  const headings = [...clean.querySelectorAll("h1, h2, h3, h4, h5, h6")];
  const top = Math.min(7, ...headings.map((h) => Number(h.tagName[1])));
  for (const h of headings) {
    const level = Math.min(6, Number(h.tagName[1]) - top + headingsFrom);
    if (level === Number(h.tagName[1])) continue;
    const moved = document.createElement("h" + level);
    moved.append(...h.childNodes);
    for (const a of [...h.attributes]) moved.setAttribute(a.name, a.value);
    h.replaceWith(moved);
  }
  const holder = document.createElement("div");
  holder.append(clean);
  return holder.innerHTML;
}

export function Markdown({ text, label, headingsFrom }: { text: string; label?: string; headingsFrom?: number }) {
  return <div class="markdown" aria-label={label} dangerouslySetInnerHTML={{ __html: renderMarkdown(text, headingsFrom) }} />;
}
